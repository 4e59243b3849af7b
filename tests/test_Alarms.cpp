// Tests of the alarms: states over readouts, texts, typed limits, the command line and its runner.
#include "Alarms.h"
#include "Notices.h"
#include "TempDir.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace {

using Alarms::TState;
using TKind = Measure::TReading::TKind;

// V builds a reading with a temperature. F, U and O are readings of the failed, unknown and off
// kinds, whose value of 0 is not what the tests look at.
Measure::TReading V(long double celsius) {
    return Measure::TReading::Of(celsius);
}
const Measure::TReading F{TKind::Failed, 0};
const Measure::TReading U{TKind::Unknown, 0};
const Measure::TReading O{TKind::Off, 0};

// A text written plainly ("-5 °C") as the program writes it for people: a
// minus sign and a no-break space before "°C" (checked on their own in
// AlarmTexts below).
std::string Typeset(std::string text) {
    // Swaps only the one-byte space before "°C" for the two-byte UTF-8 no-break space. The next
    // search starts at the same position, which no longer matches.
    for (std::size_t at = 0; (at = text.find(" \u00B0C", at)) != std::string::npos;)
        text.replace(at, 1, "\u00A0");
    // A hyphen becomes U+2212 only when a digit follows it, so "-1 °C" becomes "−1 °C" while other
    // hyphens are stepped over. The search then restarts inside the three bytes of the minus sign,
    // none of which is a hyphen.
    for (std::size_t at = 0; (at = text.find('-', at)) != std::string::npos;) {
        if (at + 1 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '9')
            text.replace(at, 1, "\u2212");
        else
            ++at;
    }
    return text;
}

// One readout of channel 1 and what it should lead to.
struct Step {
    Measure::TReading reading;
    TState state;
    // Checked through its first character, so an empty text means no change was reported.
    const char* change; // "" none, else the change's text
};

struct Timeline {
    const char* name;
    JoyInit::TAlarmLimits limits;
    std::vector<Step> steps;
};

// Channel 1 through a timeline of readouts; the other channels stay out of use.
TEST(AlarmStates, FollowTheReadoutsOverTime) {
    // Take the high limit 30 as an example. 29.6 shows 30, which reaches the limit and raises
    // High. 28.6 and 28.5 both show 29, which holds the alarm. Only 28.4, which shows 28, two
    // below the limit, ends it. The low limit mirrors this: 6.4 shows 6 and holds Low, while 6.5
    // shows 7 and ends it. Failed readouts count towards Lost only when five come in a row. A
    // channel that has never had a good readout stays Off until then.
    const Timeline timelines[] = {
        {"no limits: always normal",
         {},
         {{V(100), TState::Normal, ""}, {V(-40), TState::Normal, ""}}},
        {"high on the digits shown, held while they are 1 °C inside the limit, then over",
         {std::nullopt, 30},
         {{V(29.4), TState::Normal, ""},
          {V(29.6), TState::High, "Kanava 1: 30 °C, yläraja 30 °C"}, // the row shows 30
          {V(31.4), TState::High, ""},
          {V(28.6), TState::High, ""}, // shows 29: on the limit's edge it does not flap
          {V(29.5), TState::High, ""},
          {V(28.5), TState::High, ""},
          {V(28.4), TState::Normal, "Kanava 1: 28 °C, hälytys ohi"},
          {V(29.4), TState::Normal, ""}, // 29 again: not yet at the limit
          {V(29.5), TState::High, "Kanava 1: 30 °C, yläraja 30 °C"}}},
        {"low on the digits shown, held while they are 1 °C inside the limit, then over",
         {5, std::nullopt},
         {{V(5.5), TState::Normal, ""},
          {V(4.6), TState::Low, "Kanava 1: 5 °C, alaraja 5 °C"}, // the row shows 5
          {V(6.4), TState::Low, ""},
          {V(6.5), TState::Normal, "Kanava 1: 7 °C, hälytys ohi"}}},
        {"straight from low to high",
         {0, 10},
         {{V(-1), TState::Low, "Kanava 1: -1 °C, alaraja 0 °C"},
          {V(12), TState::High, "Kanava 1: 12 °C, yläraja 10 °C"},
          {V(5), TState::Normal, "Kanava 1: 5 °C, hälytys ohi"}}},
        {"lost after five failed readouts in a row, not four",
         {std::nullopt, 30},
         {{V(25), TState::Normal, ""},
          {F, TState::Normal, ""},
          {F, TState::Normal, ""},
          {F, TState::Normal, ""},
          {F, TState::Normal, ""},
          {V(25), TState::Normal, ""}, // a good readout starts the count again
          {F, TState::Normal, ""},
          {F, TState::Normal, ""},
          {F, TState::Normal, ""},
          {F, TState::Normal, ""},
          {F, TState::Lost, "Kanava 1: ???, anturi kadonnut"},
          {F, TState::Lost, ""},
          {V(25), TState::Normal, "Kanava 1: 25 °C, hälytys ohi"}}},
        {"a failing high channel stays high, then lost, then high again",
         {std::nullopt, 30},
         {{V(35), TState::High, "Kanava 1: 35 °C, yläraja 30 °C"},
          {F, TState::High, ""},
          {F, TState::High, ""},
          {F, TState::High, ""},
          {F, TState::High, ""},
          {F, TState::Lost, "Kanava 1: ???, anturi kadonnut"},
          {V(35), TState::High, "Kanava 1: 35 °C, yläraja 30 °C"}}},
        {"lost from the first readout",
         {},
         {{F, TState::Off, ""},
          {F, TState::Off, ""},
          {F, TState::Off, ""},
          {F, TState::Off, ""},
          {F, TState::Lost, "Kanava 1: ???, anturi kadonnut"}}},
        {"no temperature is unknown, and ends an alarm",
         {std::nullopt, 30},
         {{U, TState::Unknown, ""},
          {V(40), TState::High, "Kanava 1: 40 °C, yläraja 30 °C"},
          {U, TState::Unknown, "Kanava 1: ---, hälytys ohi"}}},
        {"switched off mid-alarm: the alarm is over",
         {std::nullopt, 30},
         {{V(31), TState::High, "Kanava 1: 31 °C, yläraja 30 °C"},
          {O, TState::Off, "Kanava 1: pois käytöstä, hälytys ohi"},
          {O, TState::Off, ""},
          {V(31), TState::High, "Kanava 1: 31 °C, yläraja 30 °C"}}},
        {"switched off while normal: nothing to tell",
         {std::nullopt, 30},
         {{V(20), TState::Normal, ""}, {O, TState::Off, ""}, {V(20), TState::Normal, ""}}},
        {"failures before switching off do not count after it",
         {},
         {{F, TState::Off, ""},
          {F, TState::Off, ""},
          {F, TState::Off, ""},
          {F, TState::Off, ""},
          {O, TState::Off, ""},
          {F, TState::Off, ""}}},
    };
    for (const Timeline& t : timelines) {
        Alarms::TMonitor monitor;
        // Only channel 1 gets limits. The other three keep the empty limits of
        // value-initialisation.
        std::array<JoyInit::TAlarmLimits, 4> limits{};
        limits[0] = t.limits;
        for (std::size_t n = 0; n < t.steps.size(); ++n) {
            const Step& step = t.steps[n];
            // Channels 2 to 4 are off on every readout, so any change reported must belong to
            // channel 1.
            const Alarms::TChanges changes = monitor.Update({step.reading, O, O, O}, limits);
            const std::string where = std::string(t.name) + ", readout " + std::to_string(n + 1);
            EXPECT_EQ(monitor.State(0), step.state) << where;
            for (int other = 1; other < 4; ++other)
                EXPECT_EQ(monitor.State(other), TState::Off) << where;
            if (*step.change) {
                ASSERT_EQ(changes.count, 1) << where;
                EXPECT_EQ(changes.items[0].channel, 0) << where;
                // The expected text is passed through Typeset, so the steps can be written with
                // plain hyphens and spaces.
                EXPECT_EQ(Alarms::ChangeText(changes.items[0]), Typeset(step.change)) << where;
            } else {
                EXPECT_EQ(changes.count, 0) << where;
            }
        }
    }
}

// A first readout against one limit: the alarm follows the digits the row shows (halves away
// from zero), not the unrounded temperature.
TEST(AlarmStates, LimitsAreJudgedOnTheWholeDegreesShown) {
    struct Case {
        long double celsius;
        JoyInit::TAlarmLimits limits;
        TState state;
    };
    // A temperature that reaches a limit counts as beyond it. 29.5 rounds half away from zero to
    // 30, which equals the high limit of 30 and so is High. -10.5 rounds to -11, which is below
    // the high limit of -10 and so stays Normal.
    const Case cases[] = {
        {29.6L, {std::nullopt, 30}, TState::High},     // shows 30
        {29.5L, {std::nullopt, 30}, TState::High},     // shows 30
        {29.49L, {std::nullopt, 30}, TState::Normal},  // shows 29
        {4.6L, {5, std::nullopt}, TState::Low},        // shows 5
        {4.5L, {5, std::nullopt}, TState::Low},        // shows 5
        {5.5L, {5, std::nullopt}, TState::Normal},     // shows 6
        {5.4L, {5, std::nullopt}, TState::Low},        // shows 5
        {-4.5L, {-5, std::nullopt}, TState::Low},      // shows -5
        {-4.4L, {-5, std::nullopt}, TState::Normal},   // shows -4
        {-10.5L, {std::nullopt, -10}, TState::Normal}, // shows -11
        {-9.6L, {std::nullopt, -10}, TState::High},    // shows -10
        // Just below a half: the row shows 29, though the nearest double is 29.5.
        {29.5L - 1e-17L, {std::nullopt, 30}, TState::Normal},
    };
    for (const Case& c : cases) {
        // A fresh monitor for each case, so the state is judged on a first readout with no earlier
        // alarm to hold.
        Alarms::TMonitor monitor;
        std::array<JoyInit::TAlarmLimits, 4> limits{};
        limits[0] = c.limits;
        monitor.Update({V(c.celsius), O, O, O}, limits);
        EXPECT_EQ(monitor.State(0), c.state)
            << static_cast<double>(c.celsius) << " °C, row " << Measure::FormatTemp(c.celsius);
    }
}

TEST(AlarmStates, ChangesCarryTheLimitAndComeInChannelOrder) {
    Alarms::TMonitor monitor;
    std::array<JoyInit::TAlarmLimits, 4> limits{};
    limits[1] = {std::nullopt, 30};
    limits[3] = {10, std::nullopt};
    // Channel indexes are zero-based: index 1 is "Kanava 2". Channels 0 and 2, with no limits,
    // report no change, and the two changes come in index order.
    Alarms::TChanges changes = monitor.Update({V(20), V(33), V(20), V(8)}, limits);
    ASSERT_EQ(changes.count, 2);
    EXPECT_EQ(changes.items[0].channel, 1);
    EXPECT_EQ(changes.items[0].to, TState::High);
    EXPECT_EQ(changes.items[0].limit, 30);
    EXPECT_EQ(changes.items[1].channel, 3);
    EXPECT_EQ(changes.items[1].to, TState::Low);
    EXPECT_EQ(changes.items[1].limit, 10);
    // Limit reports the limit of the alarm a channel is in.
    EXPECT_EQ(monitor.Limit(1), 30);
    EXPECT_EQ(monitor.Limit(3), 10);

    // The high limit removed while high: the alarm is over, naming the limit it had.
    limits[1] = {};
    // The same readouts as before, but channel 1's limit is gone. Only that channel changes, and
    // channel 3's low alarm and its limit stay.
    changes = monitor.Update({V(20), V(33), V(20), V(8)}, limits);
    ASSERT_EQ(changes.count, 1);
    EXPECT_EQ(changes.items[0].channel, 1);
    EXPECT_EQ(changes.items[0].from, TState::High);
    EXPECT_EQ(changes.items[0].to, TState::Normal);
    EXPECT_EQ(changes.items[0].limit, 30);
    EXPECT_FALSE(changes.items[0].Entered());
    EXPECT_EQ(monitor.State(3), TState::Low);
    EXPECT_EQ(monitor.Limit(3), 10);
}

// A minus sign rather than a hyphen, and no line break before "°C".
TEST(AlarmTexts, NameTheChannelTheTemperatureAndTheAlarm) {
    struct Case {
        Alarms::TChange change;
        const char* text;
    };
    const Case cases[] = {
        {{1, TState::Normal, TState::High, V(31.2), 30},
         "Kanava 2: 31\u00A0°C, yläraja 30\u00A0°C"},
        {{3, TState::Normal, TState::Low, V(-5.5), -5},
         "Kanava 4: \u22126\u00A0°C, alaraja \u22125\u00A0°C"},
        {{0, TState::High, TState::Lost, F, std::nullopt}, "Kanava 1: ???, anturi kadonnut"},
        {{2, TState::Low, TState::Normal, V(7), 5}, "Kanava 3: 7\u00A0°C, hälytys ohi"},
        {{2, TState::Lost, TState::Off, O, std::nullopt}, "Kanava 3: pois käytöstä, hälytys ohi"},
        {{2, TState::Normal, TState::High, V(-0.4), -1},
         "Kanava 3: 0\u00A0°C, yläraja \u22121\u00A0°C"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Alarms::ChangeText(c.change), c.text);
}

// A notification: a summary short enough for any list, the rest in the body;
// an alarm entered is critical, never expires and asks for a sound.
TEST(AlarmNotices, SayTheAlarmInTheSummaryAndTheValuesInTheBody) {
    struct Case {
        Alarms::TChange change;
        const char* summary;
        const char* body;
        bool critical;
    };
    const Case cases[] = {
        {{1, TState::Normal, TState::High, V(40), 30},
         "Kanava 2: hälytys",
         "40\u00A0°C, yläraja 30\u00A0°C",
         true},
        {{3, TState::Normal, TState::Low, V(-6), -5},
         "Kanava 4: hälytys",
         "\u22126\u00A0°C, alaraja \u22125\u00A0°C",
         true},
        {{0, TState::High, TState::Lost, F, std::nullopt},
         "Kanava 1: hälytys",
         "???, anturi kadonnut",
         true},
        {{2, TState::Low, TState::Normal, V(7), 5}, "Kanava 3: hälytys ohi", "7\u00A0°C", false},
        {{2, TState::High, TState::Unknown, U, 30}, "Kanava 3: hälytys ohi", "---", false},
        {{2, TState::Lost, TState::Off, O, std::nullopt},
         "Kanava 3: hälytys ohi",
         "pois käytöstä",
         false},
    };
    for (const Case& c : cases) {
        // The 7 is only passed through, as the id of the notification to replace.
        const Alarms::TNotice notice = Alarms::NoticeOf(c.change, 7);
        EXPECT_EQ(notice.channel, c.change.channel);
        EXPECT_EQ(notice.replacesId, 7u);
        EXPECT_EQ(notice.summary, c.summary);
        EXPECT_EQ(notice.body, c.body) << c.summary;
        EXPECT_EQ(notice.critical, c.critical) << c.body;
        // The timeout is 0 for an alarm entered and -1 for one that ends. An ending notice carries
        // no sound name.
        EXPECT_EQ(notice.expireTimeout, c.critical ? 0 : -1) << c.body;
        EXPECT_EQ(notice.soundName, c.critical ? "dialog-warning" : "") << c.body;
    }
}

// One notification on screen per channel: each change replaces the channel's
// last one, and one that comes while the last awaits its id waits for it.
TEST(AlarmNotices, EachChannelKeepsOneNotification) {
    using Alarms::TChange;
    const TChange high1{0, TState::Normal, TState::High, V(31), 30};
    const TChange end1{0, TState::High, TState::Normal, V(28), 30};
    const TChange lost1{0, TState::Normal, TState::Lost, F, std::nullopt};
    const TChange low2{1, TState::Normal, TState::Low, V(1), 2};
    Alarms::TNotices notices;

    // The first of each channel opens a new one; the other channel is not held up.
    std::optional<Alarms::TNotice> sent = notices.Send(high1);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->replacesId, 0u);
    EXPECT_TRUE(notices.Awaiting(0));
    sent = notices.Send(low2);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->replacesId, 0u);
    // Two more of channel 1 before its id: only the latest waits, and goes with the id.
    EXPECT_FALSE(notices.Send(end1));
    EXPECT_FALSE(notices.Send(lost1));
    // The id for channel 1 arrives: the held notice goes out at once, replacing 101, and the
    // channel awaits again.
    sent = notices.Answered(0, 101);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->replacesId, 101u);
    EXPECT_EQ(sent->body, "???, anturi kadonnut");
    EXPECT_TRUE(notices.Awaiting(0));
    // Channel 2 had nothing held, so nothing goes out. Its id 102 is still kept, as TakeShown
    // shows at the end.
    EXPECT_FALSE(notices.Answered(1, 102));
    // A server that answers with the same id (a replacement) or fails keeps the one to replace.
    EXPECT_FALSE(notices.Answered(0, 101));
    sent = notices.Send(end1);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->replacesId, 101u);
    // A failed answer (no id) sends nothing held, but the next Send still replaces 101.
    EXPECT_FALSE(notices.Answered(0, std::nullopt));
    sent = notices.Send(high1);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->replacesId, 101u);
    EXPECT_FALSE(notices.Answered(0, 101));
    // Closed by the user or the server: the next change opens a new one.
    notices.Closed(101);
    notices.Closed(0);
    sent = notices.Send(end1);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->replacesId, 0u);
    EXPECT_FALSE(notices.Answered(0, 103));
    // At exit: what is on screen, to withdraw, and then nothing.
    EXPECT_EQ(notices.TakeShown(), (std::array<std::uint32_t, 4>{103, 102, 0, 0}));
    EXPECT_EQ(notices.TakeShown(), (std::array<std::uint32_t, 4>{}));
}

// Blank and whitespace-only fields both mean no limit. Spaces around a number are dropped, a
// leading plus is allowed, and 0 is a real limit, not none.
TEST(AlarmLimitFields, EmptyIsNoLimitAndWholeNumbersAreLimits) {
    Alarms::TLimitFields fields;
    fields[0] = {"", "30"};
    fields[1] = {" -5 ", "+12"};
    fields[3] = {"  ", "0"};
    const auto limits = Alarms::ParseLimitFields(fields);
    EXPECT_EQ(limits[0], (JoyInit::TAlarmLimits{std::nullopt, 30}));
    EXPECT_EQ(limits[1], (JoyInit::TAlarmLimits{-5, 12}));
    EXPECT_EQ(limits[2], (JoyInit::TAlarmLimits{}));
    EXPECT_EQ(limits[3], (JoyInit::TAlarmLimits{std::nullopt, 0}));
    // And back: what the dialog shows for them.
    EXPECT_EQ(Alarms::FieldsOf(limits)[1], (std::array<std::string, 2>{"-5", "12"}));
    EXPECT_EQ(Alarms::FieldsOf(limits)[2], (std::array<std::string, 2>{"", ""}));
}

TEST(AlarmLimitFields, RefuseWhatIsNoWholeNumberNamingTheField) {
    struct Case {
        int channel;
        int field; // 0 low, 1 high
        const char* text;
        const char* start; // of the message
    };
    // Refused: decimals, units, a "$" prefix, two signs, a sign alone, and a number too large for
    // a limit. Each message names the channel (index + 1), the field and the text as typed.
    const Case cases[] = {
        {1, 0, "abc", "Kanava 2, alaraja: \"abc\" ei ole kokonaisluku."},
        {0, 1, "30.5", "Kanava 1, yläraja: \"30.5\" ei ole kokonaisluku."},
        {3, 1, "30 C", "Kanava 4, yläraja: \"30 C\" ei ole kokonaisluku."},
        {2, 0, "$1F", "Kanava 3, alaraja: \"$1F\" ei ole kokonaisluku."},
        {2, 0, "+-3", "Kanava 3, alaraja: \"+-3\" ei ole kokonaisluku."},
        {2, 0, "-", "Kanava 3, alaraja: \"-\" ei ole kokonaisluku."},
        {2, 1, "99999999999", "Kanava 3, yläraja: \"99999999999\" ei ole kokonaisluku."},
    };
    for (const Case& c : cases) {
        Alarms::TLimitFields fields;
        // Each channel's pair holds the low text at 0 and the high text at 1.
        fields[c.channel][c.field] = c.text;
        try {
            Alarms::ParseLimitFields(fields);
            ADD_FAILURE() << c.text << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.start, 0), 0u) << e.what();
        }
    }
}

TEST(AlarmLimitFields, RefuseALowLimitNotBelowTheHighOne) {
    // Equal limits are refused too: the low one must be strictly below the high one. The message
    // starts with the low value and a no-break space before "°C".
    for (const auto& pair : {std::array<std::string, 2>{"30", "20"}, {"25", "25"}}) {
        Alarms::TLimitFields fields;
        fields[1] = pair;
        try {
            Alarms::ParseLimitFields(fields);
            ADD_FAILURE() << pair[0] << " " << pair[1] << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(
                std::string(e.what()).rfind("Kanava 2: alaraja " + pair[0] + "\u00A0°C ei ole", 0),
                0u)
                << e.what();
        }
    }
}

TEST(AlarmCommandLine, SplitsAsADesktopEntrysExecLine) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    // Unquoted spaces and tabs separate arguments. Inside double quotes, a backslash escapes ", `,
    // $ and \. A pair of empty quotes gives one empty argument, and an empty line gives none.
    // Characters such as > & | ; * ? # ( ) ~ < are taken as they are inside quotes. Splitting
    // leaves "%%" alone for CommandFor to handle.
    const Case cases[] = {
        {"mosquitto_pub -h localhost -t pemla/alarm -m \"%c %s %t\"",
         {"mosquitto_pub", "-h", "localhost", "-t", "pemla/alarm", "-m", "%c %s %t"}},
        {"  a\t b  ", {"a", "b"}},
        {"\"\"", {""}},
        {R"(echo "a \"b\" \\ \$HOME \`x\`")", {"echo", "a \"b\" \\ $HOME `x`"}},
        {"echo \"it's > 1 & | ; * ? # ( ) ~ <\"", {"echo", "it's > 1 & | ; * ? # ( ) ~ <"}},
        {"/usr/bin/logger=x 100%%", {"/usr/bin/logger=x", "100%%"}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Alarms::SplitCommand(c.line), c.args) << c.line;
}

TEST(AlarmCommandLine, RefusesWhatAShellWouldReadButNoDesktopEntryMay) {
    const char* lines[] = {
        "echo \"open",      "echo 'a b'", "mail < body",     "a | b",
        "echo $HOME",       "echo a\\ b", "echo \"a\"b",     "echo \"a $x\"",
        "echo \"a \\n b\"", "echo ~/x",   "sleep 1; reboot", "x&",
    };
    for (const char* line : lines)
        EXPECT_THROW(Alarms::SplitCommand(line), std::invalid_argument) << line;
}

TEST(AlarmCommandLine, FieldCodesBecomeWholeArguments) {
    const Alarms::TChange high{1, TState::Normal, TState::High, V(31.4), 30};
    const Alarms::TChange lost{0, TState::High, TState::Lost, F, std::nullopt};
    const Alarms::TChange off{3, TState::Low, TState::Off, O, std::nullopt};
    const Alarms::TChange back{2, TState::Low, TState::Normal, V(-0.4), -5};
    struct Case {
        const char* line;
        const Alarms::TChange* change;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"notify %c %s %t", &high, {"notify", "2", "high", "31"}},
        {"notify -m \"%c %s %t\"", &high, {"notify", "-m", "2 high 31"}},
        {"notify %c %s %t", &lost, {"notify", "1", "lost", "???"}},
        {"notify %c %s %t", &off, {"notify", "4", "off", ""}},
        {"notify %c %s %t", &back, {"notify", "3", "normal", "0"}},
        {"notify 100%% k%c", &high, {"notify", "100%", "k2"}},
        {"notify %%c", &high, {"notify", "%c"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Alarms::CommandFor(c.line, *c.change), c.args) << c.line;
    // An unknown code, a lone trailing %, and lines with no command at all are refused.
    for (const char* bad : {"notify %f", "notify 100%", "", "   "})
        EXPECT_THROW(Alarms::CommandFor(bad, high), std::invalid_argument) << bad;
}

// A script that appends its arguments after the first, one a line, to the file its first
// argument names; for the runner tests.
class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        // The script writes its arguments one per line, starting from the second, to the file
        // named by its first. It also prints to stdout and to stderr.
        WriteText(script,
                  "#!/bin/sh\nout=$1\nshift\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done "
                  ">>\"$out\"\necho to-stdout\necho to-stderr >&2\n");
        ::chmod(script.c_str(), 0755);
    }
    static bool Gone(pid_t pid) {
        // Neither running nor left as a zombie: its /proc entry is gone once reaped.
        return !std::filesystem::exists("/proc/" + std::to_string(pid));
    }
    /// Running or sleeping, not ended (a zombie has ended).
    static bool Running(pid_t pid) {
        // The command name in /proc/<pid>/stat sits in parentheses and may itself contain ')', so
        // the last ')' is found. The state letter follows one space after it. A text with no ')',
        // such as an empty one, counts as not running.
        const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    }
    /// The whole lines of a text.
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        // Text after the last newline is not counted, so a line that is still being written is
        // left out.
        for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(text.substr(at, nl - at));
        return lines;
    }
    template <class Done> static bool WaitFor(Done done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            // Once past the limit, the condition is checked one last time, so a condition met at
            // the very end still counts.
            if (std::chrono::steady_clock::now() > end) return done();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Declared before script and out, so dir is built first when their initialisers call dir.File.
    TempDir dir;
    std::string script = dir.File("record");
    std::string out = dir.File("argv");
};

TEST_F(Runner, RunsTheCommandOncePerChangeWithItsArgumentsAndReapsIt) {
    Alarms::TCommandRunner runner;
    Alarms::TMonitor monitor;
    std::array<JoyInit::TAlarmLimits, 4> limits{};
    limits[0] = {std::nullopt, 30};
    // Each run writes a file of its own: the two may run at the same time.
    const std::string line = script + " \"" + out + "-%s\" %c %s \"%t °C\"";
    std::vector<pid_t> pids;
    // With the high limit 30: 35 raises High, 36 and 34 keep it, 28 (two below) ends it, and 25
    // and 27 change nothing. That makes two runs.
    for (double t : {25.0, 35.0, 36.0, 34.0, 28.0, 27.0})
        for (const Alarms::TChange& c : monitor.Update({V(t), O, O, O}, limits))
            pids.push_back(runner.Run(Alarms::CommandFor(line, c)));
    ASSERT_EQ(pids.size(), 2u);
    ASSERT_TRUE(WaitFor([&] { return runner.Running() == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(ReadText(out + "-high"), "1\nhigh\n35 °C\n");
    EXPECT_EQ(ReadText(out + "-normal"), "1\nnormal\n28 °C\n");
    for (pid_t pid : pids)
        EXPECT_TRUE(Gone(pid)) << pid;
}

TEST_F(Runner, EndsACommandThatHangsAndWhatItStarted) {
    Alarms::TCommandRunner runner(std::chrono::milliseconds(800));
    // The child of the command is in its process group and ends with it.
    const std::string pidFile = dir.File("sleeper");
    const std::string hang = dir.File("hang");
    // The script starts a sleep in the background, writes its pid and waits for it, so it never
    // ends on its own.
    WriteText(hang, "#!/bin/sh\nsleep 60 &\necho $! >\"$1\"\nwait\n");
    ::chmod(hang.c_str(), 0755);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = runner.Run({hang, pidFile});
    ASSERT_TRUE(WaitFor([&] { return !ReadText(pidFile).empty(); }, std::chrono::seconds(5)));
    const pid_t sleeper = std::stoi(ReadText(pidFile));
    EXPECT_EQ(runner.Running(), 1);
    ASSERT_TRUE(WaitFor([&] { return runner.Running() == 0; }, std::chrono::seconds(5)));
    // At least 700 ms passed, against the 800 ms limit, so the command was not ended early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
    EXPECT_TRUE(Gone(pid));
    // The sleeper was not our child: init reaps it once it is killed.
    EXPECT_TRUE(WaitFor([&] { return !Running(sleeper); }, std::chrono::seconds(5)));
}

TEST_F(Runner, WhatACommandLeftRunningEndsAtTheTimeLimitAndWithTheRunner) {
    // The command starts 20 children and ends at once, before the runner's limit.
    const std::string leave = dir.File("leave");
    WriteText(leave, "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do\n"
                     "  sleep 60 & echo $! >>\"$1\"\ndone\n");
    ::chmod(leave.c_str(), 0755);
    for (const bool atTheLimit : {true, false}) {
        const std::string pidFile = dir.File(atTheLimit ? "limit" : "exit");
        std::vector<pid_t> children;
        pid_t pid = 0;
        const auto start = std::chrono::steady_clock::now();
        {
            // In the round at the limit, the runner ends the leftovers after 800 ms. In the other
            // round, the 60 s limit is never reached, and the leftovers end only when the runner
            // is destroyed at the close of this block.
            Alarms::TCommandRunner runner(std::chrono::milliseconds(atTheLimit ? 800 : 60'000));
            pid = runner.Run({leave, pidFile});
            ASSERT_TRUE(WaitFor([&] { return Lines(ReadText(pidFile)).size() == 20; },
                                std::chrono::seconds(5)));
            for (const std::string& line : Lines(ReadText(pidFile)))
                children.push_back(std::stoi(line));
            // The script itself exits as soon as it has started the sleeps.
            ASSERT_TRUE(WaitFor([&] { return !Running(pid); }, std::chrono::seconds(5)))
                << "the command did not end";
            if (!atTheLimit) {
                // The command has exited, yet the runner still counts one run while its sleeps are
                // alive.
                EXPECT_EQ(runner.Running(), 1) << "the runner let go of what the command left";
            } else {
                ASSERT_TRUE(
                    WaitFor([&] { return runner.Running() == 0; }, std::chrono::seconds(5)));
                EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
            }
        }
        EXPECT_TRUE(Gone(pid)) << "at the limit: " << atTheLimit;
        for (const pid_t child : children)
            EXPECT_TRUE(WaitFor([&] { return !Running(child); }, std::chrono::seconds(5)))
                << "child " << child << " left running; at the limit: " << atTheLimit;
    }
}

TEST_F(Runner, EndingTheRunnerEndsItsCommandsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    {
        Alarms::TCommandRunner runner;
        // Destroying the runner at the end of this block must end the 60 s sleep well before it
        // would finish.
        pid = runner.Run({"sleep", "60"}); // found in PATH
        EXPECT_EQ(runner.Running(), 1);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(Gone(pid));
}

TEST_F(Runner, ACommandThatDoesNotStartSaysWhichAndWhy) {
    Alarms::TCommandRunner runner;
    try {
        runner.Run({dir.File("missing"), "x"});
        ADD_FAILURE() << "a missing command started";
    } catch (const std::system_error& e) {
        // The error keeps ENOENT as its code and names the command in its message. Nothing is
        // counted as running afterwards.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find("cannot run " + dir.File("missing")),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(runner.Running(), 0);
}

TEST_F(Runner, TheCommandRunsWithNoSignalBlocked) {
    // The program blocks its termination signals; a command must not inherit that.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // SIGTERM is blocked in this thread only for the Run below, and the old mask is restored right
    // after.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    const std::string status = dir.File("status");
    Alarms::TCommandRunner runner;
    // cp itself, no shell in between: a shell would clear the mask on its own.
    runner.Run({"cp", "/proc/self/status", status});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(WaitFor([&] { return runner.Running() == 0; }, std::chrono::seconds(5)));
    const std::string text = ReadText(status);
    // cp copied its own /proc status, so an all-zero SigBlk shows the command started with no
    // signal blocked.
    EXPECT_NE(text.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << text;
}

} // namespace
