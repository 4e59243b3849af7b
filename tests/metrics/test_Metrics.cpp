// Tests of the [METRICS] setting, the snapshot, the rendered page and the endpoint's answers.
#include "HttpClient.h"
#include "JoyInit.h"
#include "Measure.h"
#include "Metrics.h"
#include "TempDir.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace Metrics;
using namespace std::chrono_literals;
using Alarms::TState;

namespace {

// ---------------------------------------------------------------- the setting

struct TListenCase {
    const char* text;
    std::optional<TListen> expected; ///< for text that reads
    const char* error = nullptr;     ///< part of the message, for text that does not
};

TEST(ParseListen, ReadsWhatUsersWriteAndRefusesTheRestSayingWhy) {
    const TListenCase cases[] = {
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"9100", TListen{"127.0.0.1", 9100}},
        {"  9100\t", TListen{"127.0.0.1", 9100}},
        {"1", TListen{"127.0.0.1", 1}},
        {"65535", TListen{"127.0.0.1", 65535}},
        {"0.0.0.0:9100", TListen{"0.0.0.0", 9100}},
        {"192.168.1.5:80", TListen{"192.168.1.5", 80}},
        {"localhost:9100", TListen{"127.0.0.1", 9100}},
        {"LocalHost:9100", TListen{"127.0.0.1", 9100}},
        {"[::1]:9100", TListen{"::1", 9100}},
        {"[::]:9100", TListen{"::", 9100}},
        {"[fe80::1%eth0]:9100", std::nullopt, "is not an IPv6 address"},
        {"0", std::nullopt, "1 to 65535, not 0"},
        {"65536", std::nullopt, "above 65535"},
        {"99999999999999999999", std::nullopt, "above 65535"},
        {"-1", std::nullopt, "is not a number"},
        {"+9100", std::nullopt, "is not a number"},
        {"91 00", std::nullopt, "is not a number"},
        {"9100x", std::nullopt, "is not a number"},
        {"127.0.0.1", std::nullopt, "is not a number"},
        {"127.0.0.1:", std::nullopt, "port is missing"},
        {":9100", std::nullopt, "address before ':' is missing"},
        {"::1:9100", std::nullopt, "in brackets"},
        {"[::1]", std::nullopt, "port is missing after ']'"},
        {"[::1]9100", std::nullopt, "port is missing after ']'"},
        {"[::1:9100", std::nullopt, "no closing ']'"},
        {"[1.2.3.4]:80", std::nullopt, "is not an IPv6 address"},
        {"256.1.1.1:80", std::nullopt, "is not a numeric address"},
        {"metrics.example:9100", std::nullopt, "is not a numeric address"},
    };
    for (const TListenCase& c : cases) {
        // The trace prefixes every failure with the row's text, so one bad row in the table can be
        // found.
        SCOPED_TRACE(std::string("Listen=") + c.text);
        if (c.error) {
            try {
                // If this returns for an error row, that is a failure. ADD_FAILURE is non-fatal,
                // so the remaining rows still run.
                ParseListen(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                // Only a substring must match, so messages may say more. Both "65536" and the
                // twenty-digit number must read as "above 65535", so an overflowing number counts
                // as too large rather than as not a number.
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
                // Every refusal says what to write instead.
                EXPECT_NE(std::string(e.what()).find("HOST:PORT or a bare PORT"), std::string::npos)
                    << e.what();
            }
        } else {
            // The whole optional is compared, so a row expecting nullopt also checks that blank
            // text yields no endpoint instead of a throw.
            EXPECT_EQ(ParseListen(c.text), c.expected);
        }
    }
}

// ReadSettings reports problems in TSettings::error instead of throwing. Section and key match in
// any letter case, spaces around '=' and CRLF line ends are read, and a Listen key in any other
// section is ignored.
TEST(ReadSettings, TakesListenFromItsSectionAndNamesTheFileWhenItIsWrong) {
    TempDir dir;
    const std::string ini = dir.File("pemla.INI");
    struct TCase {
        const char* text;
        std::optional<TListen> listen;
        const char* error; ///< part of the error, or nullptr for none
    } cases[] = {
        {"[KANAVA1]\r\nUse=1\r\n[METRICS]\r\nListen=9100\r\n[PEMLA]\r\nLog=1\r\n",
         TListen{"127.0.0.1", 9100}, nullptr},
        {"[metrics]\nlisten = [::1]:9101\n", TListen{"::1", 9101}, nullptr},
        {"[METRICS]\nListen=\n", std::nullopt, nullptr},
        {"[METRICS]\n", std::nullopt, nullptr},
        {"[KANAVA1]\nListen=9100\n", std::nullopt, nullptr},
        {"", std::nullopt, nullptr},
        {"[METRICS]\nListen=host:9100\n", std::nullopt,
         "Listen=host:9100 in section [METRICS] of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Every row overwrites the same file, so each result depends only on that row's text.
        WriteText(ini, c.text);
        const TSettings settings = ReadSettings(ini);
        EXPECT_EQ(settings.listen, c.listen);
        if (c.error) {
            EXPECT_NE(settings.error.find(c.error), std::string::npos) << settings.error;
            // The error must also contain the settings file's path, so the user knows which file
            // to edit.
            EXPECT_NE(settings.error.find(ini), std::string::npos) << settings.error;
        } else {
            EXPECT_EQ(settings.error, "");
        }
        // Reading must leave the file byte for byte as written, CRLF line ends included.
        EXPECT_EQ(ReadText(ini), c.text) << "the settings file was changed";
    }
    // A settings file that does not exist gives no endpoint and no error, like an empty file.
    const TSettings missing = ReadSettings(dir.File("none.INI"));
    EXPECT_FALSE(missing.listen);
    EXPECT_EQ(missing.error, "");
}

// ---------------------------------------------------------------- the page

/// Every kind of channel: a temperature in alarm, off, without a temperature, failed.
TSnapshot Mixed() {
    // Index 1 keeps its default value, which is the channel that is off; the other three differ in
    // which optional readings they carry.
    TSnapshot s;
    s.channels[0] = {true, 400000, 21.5, TState::High};
    s.channels[2] = {true, 212345, std::nullopt, TState::Unknown};
    s.channels[3] = {true, std::nullopt, std::nullopt, TState::Lost};
    s.joystickUp = {true, false};
    return s;
}

// The page for Mixed() with a counter of 42 must equal the checked-in golden file byte for byte.
// Any change to names, order, help text or number format fails here until the golden file is
// updated with it.
TEST(Render, MatchesTheGoldenPage) {
    const std::string golden = ReadText(PEMLA_TEST_SOURCE_DIR "/metrics/golden.prom");
    // An empty golden text would make the comparison below meaningless, so the test stops here
    // instead.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(Render(Mixed(), 42, "1.0.0"), golden);
}

// With no snapshot yet, the only samples are the counter at zero and the build info. HELP and TYPE
// lines are skipped by their leading '#'.
TEST(Render, BeforeTheFirstReadoutHasOnlyTheCounterAndTheBuild) {
    const std::string page = Render(std::nullopt, 0, "1.0.0");
    std::vector<std::string> samples;
    // The split assumes every line, the last included, ends with '\n', as the page format keeps.
    for (std::size_t at = 0; at < page.size();) {
        const std::size_t end = page.find('\n', at);
        const std::string line = page.substr(at, end - at);
        if (line[0] != '#') samples.push_back(line);
        at = end + 1;
    }
    EXPECT_EQ(samples, (std::vector<std::string>{"pemla_readouts_total 0",
                                                 "pemla_build_info{version=\"1.0.0\"} 1"}));
}

// Temperatures print in shortest round-trip form: 100.0 as "100", 25.1 as "25.1" rather than a
// long binary expansion, and negative zero as "-0". Index 1 carries the label channel="2", so
// labels count from one.
TEST(Render, WritesNumbersAndLabelValuesAsTheFormatReadsThem) {
    const struct {
        double celsius;
        const char* text;
    } numbers[] = {{21.5, "21.5"}, {-3.25, "-3.25"}, {100.0, "100"},
                   {25.1, "25.1"}, {-0.0, "-0"},     {0.1, "0.1"}};
    for (const auto& n : numbers) {
        TSnapshot s;
        s.channels[1] = {true, 1, n.celsius, TState::Normal};
        const std::string expected =
            std::string("\npemla_temperature_celsius{channel=\"2\"} ") + n.text + "\n";
        EXPECT_NE(Render(s, 1, "x").find(expected), std::string::npos) << n.text;
    }
    EXPECT_NE(Render(std::nullopt, 0, "1.0\"b\\c\nd")
                  .find("pemla_build_info{version=\"1.0\\\"b\\\\c\\nd\"} 1\n"),
              std::string::npos);
    // The largest 64-bit counter must be printed in full digits, not in exponent form.
    EXPECT_NE(Render(std::nullopt, 18446744073709551615u, "x")
                  .find("\npemla_readouts_total 18446744073709551615\n"),
              std::string::npos);
    TSnapshot s;
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit in an int.
    // The window sum must print it exactly.
    s.channels[0] = {true, -2147483647 - 1, std::nullopt, TState::Normal};
    EXPECT_NE(Render(s, 1, "x").find("\npemla_window_sum_counts{channel=\"1\"} -2147483648\n"),
              std::string::npos);
}

// promtool's check must exit zero with no output for four pages: Mixed(), every channel in use
// with a different state, a default snapshot and no snapshot. The test is skipped when promtool is
// not on the PATH.
TEST(Render, IsAcceptedByPromtool) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    TSnapshot all;
    for (int i = 0; i < 4; ++i)
        all.channels[i] = {true, 300000 + i, 20.0 + i, static_cast<TState>(1 + i)};
    const struct {
        const char* name;
        std::optional<TSnapshot> snapshot;
    } pages[] = {{"mixed", Mixed()}, {"all", all}, {"none", TSnapshot{}}, {"start", std::nullopt}};
    TempDir dir;
    for (const auto& p : pages) {
        SCOPED_TRACE(p.name);
        const std::string file = dir.File("page.prom");
        WriteText(file, Render(p.snapshot, 7, "1.0.0"));
        // The page goes in on standard input and stderr is merged into the pipe, so any warning
        // lands in output and fails the empty check.
        const std::string command = "promtool check metrics < '" + file + "' 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        // pclose returns the shell's wait status, which WIFEXITED and WEXITSTATUS decode.
        const int status = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        EXPECT_EQ(output, "");
    }
}

// ---------------------------------------------------------------- the endpoint

TSettings Loopback(std::uint16_t port = 0) {
    // Port 0 lets the system choose any free port; Port() then reports the one actually bound.
    TSettings settings;
    settings.listen = TListen{"127.0.0.1", port};
    return settings;
}

// Two publications must give a counter of 2 on the page. The query string is ignored when routing,
// the path must match exactly and in the same letter case, and a wrong path wins over a wrong
// method (POST /other is 404). Only the 405 answers carry an Allow header.
TEST(Exporter, AnswersGetAndHeadAtMetricsAndRefusesOtherPathsAndMethods) {
    std::vector<std::string> told;
    // The last argument is a sink for trouble messages; none may arrive while serving works.
    TExporter exporter(Loopback(), "1.0.0", "pemla.INI",
                       [&](const std::string& text) { told.push_back(text); });
    ASSERT_NE(exporter.Port(), 0) << exporter.Trouble();
    EXPECT_EQ(exporter.Trouble(), "");
    EXPECT_TRUE(told.empty());
    const std::uint16_t port = exporter.Port();

    // Before any Publish, the endpoint serves the page Render gives for no snapshot and a counter
    // of 0.
    EXPECT_EQ(HttpTest::Request(port, "GET", "/metrics").body, Render(std::nullopt, 0, "1.0.0"));
    exporter.Publish(Mixed());
    exporter.Publish(Mixed());
    const std::string page = Render(Mixed(), 2, "1.0.0");

    const struct {
        const char* method;
        const char* target;
        int status;
        const char* body; ///< nullptr: the page
        const char* allow;
    } cases[] = {
        {"GET", "/metrics", 200, nullptr, ""},
        {"GET", "/metrics?name[]=x", 200, nullptr, ""},
        {"HEAD", "/metrics", 200, "", ""},
        {"GET", "/", 404, "Not found: the metrics are at /metrics\n", ""},
        {"GET", "/metrics/", 404, "Not found: the metrics are at /metrics\n", ""},
        {"GET", "/Metrics", 404, "Not found: the metrics are at /metrics\n", ""},
        {"POST", "/metrics", 405, "Method not allowed: use GET or HEAD\n", "GET, HEAD"},
        {"PUT", "/metrics", 405, "Method not allowed: use GET or HEAD\n", "GET, HEAD"},
        {"DELETE", "/metrics", 405, "Method not allowed: use GET or HEAD\n", "GET, HEAD"},
        {"POST", "/other", 404, "Not found: the metrics are at /metrics\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const HttpTest::TResponse r = HttpTest::Request(port, c.method, c.target);
        EXPECT_EQ(r.status, c.status) << r.head;
        // A HEAD answer has an empty body, yet below its Content-Length must equal the full page's
        // size.
        EXPECT_EQ(r.body, c.body ? c.body : page);
        EXPECT_EQ(r.Header("Allow"), c.allow);
        if (c.status == 200) {
            EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4");
            // HEAD has the headers GET has, the length of the page among them.
            EXPECT_EQ(r.Header("Content-Length"), std::to_string(page.size()));
        }
    }
    EXPECT_TRUE(told.empty());

    // A scraper keeps its connection for the next scrape.
    const sys::UniqueFd fd = HttpTest::Connect(port);
    // Three requests on one connection. An empty Connection header means the server did not
    // announce a close, so the connection stays usable between scrapes.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(
            HttpTest::SendAll(fd.get(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const HttpTest::TResponse r = HttpTest::ReadResponse(fd.get(), 2000ms);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("Connection"), "");
        EXPECT_EQ(r.body, page);
    }
}

// A thread publishes in a tight loop while 200 scrapes run. Each page must hold together: its
// Content-Length matches its body, and the counter never goes down. The body must equal Render of
// Mixed() with the temperature and counter read back from that same page, so a page mixing two
// publications fails.
TEST(Exporter, GivesWholePagesWhilePagesArePublished) {
    TExporter exporter(Loopback(), "1.0.0", "pemla.INI");
    ASSERT_NE(exporter.Port(), 0) << exporter.Trouble();
    exporter.Publish(Mixed());
    // The jthread is declared after the exporter, so it is asked to stop and joined before the
    // exporter is destroyed.
    std::jthread publisher([&exporter](std::stop_token stop) {
        TSnapshot s = Mixed();
        for (int i = 0; !stop.stop_requested(); ++i) {
            // Temperatures cycle through the whole numbers 20 to 26, so stod of the printed value
            // gives back exactly the published double.
            s.channels[0].celsius = 20.0 + i % 7;
            exporter.Publish(s);
        }
    });
    std::uint64_t last = 0;
    for (int i = 0; i < 200; ++i) {
        const HttpTest::TResponse r = HttpTest::Request(exporter.Port(), "GET", "/metrics");
        ASSERT_EQ(r.status, 200);
        ASSERT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
        const std::string total = "\npemla_readouts_total ";
        const auto at = r.body.find(total);
        ASSERT_NE(at, std::string::npos) << r.body;
        const std::uint64_t readouts = std::stoull(r.body.substr(at + total.size()));
        EXPECT_GE(readouts, last);
        last = readouts;
        // The page is the one rendered for some publication, whole.
        TSnapshot s = Mixed();
        const std::string sample = "\npemla_temperature_celsius{channel=\"1\"} ";
        const auto value = r.body.find(sample);
        ASSERT_NE(value, std::string::npos) << r.body;
        s.channels[0].celsius = std::stod(r.body.substr(value + sample.size()));
        EXPECT_EQ(r.body, Render(s, readouts, "1.0.0"));
    }
}

// The test's own socket holds the port, so the exporter's listen fails with "Address already in
// use". The failure is told exactly once: to the sink if one is given, otherwise as one "pemla: "
// line on standard error. Trouble() returns the same text, Port() is 0, and Publish goes on
// working silently.
TEST(Exporter, SaysOnceWhyItDoesNotServeAndTheProgramRunsOn) {
    // The address is held by a socket of the test's own.
    sys::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(holder);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    socklen_t length = sizeof address;
    // getsockname reads back the port the system picked for the port-0 bind.
    ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);
    const std::string where = "127.0.0.1:" + std::to_string(port);

    {
        std::vector<std::string> told;
        TExporter exporter(Loopback(port), "1.0.0", "/etc/pemla/pemla.INI",
                           [&](const std::string& text) { told.push_back(text); });
        ASSERT_EQ(told.size(), 1u);
        // The message names the address, the system's error text, the section and the settings
        // path given to the constructor, so the user can act on it.
        EXPECT_EQ(told[0], "cannot listen on " + where +
                               " for the metrics: Address already in use; set another Listen "
                               "in section [METRICS] of /etc/pemla/pemla.INI (or stop what "
                               "holds the port) and start Pemla again");
        EXPECT_EQ(exporter.Trouble(), told[0]);
        EXPECT_EQ(exporter.Port(), 0);
        // Publishing on an exporter that failed to listen must neither throw nor add messages.
        for (int i = 0; i < 20; ++i)
            exporter.Publish(Mixed());
        EXPECT_EQ(told.size(), 1u);
    }
    {
        // Without a sink, one line on standard error.
        testing::internal::CaptureStderr();
        {
            TExporter exporter(Loopback(port), "1.0.0", "pemla.INI");
            exporter.Publish(Mixed());
        }
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.rfind("pemla: cannot listen on " + where + " for the metrics: ", 0), 0u)
            << said;
        // Exactly one newline: the whole message is a single line, even after a Publish.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    {
        // An error already found by ReadSettings is passed on with a prefix, and the exporter does
        // not try to listen.
        TSettings wrong;
        wrong.error = "Listen=x in section [METRICS] of pemla.INI: the port is missing";
        std::vector<std::string> told;
        TExporter exporter(wrong, "1.0.0", "pemla.INI",
                           [&](const std::string& text) { told.push_back(text); });
        EXPECT_EQ(told, std::vector<std::string>{"the metrics are not served: " + wrong.error});
        EXPECT_EQ(exporter.Trouble(), told.front());
    }
    {
        std::vector<std::string> told;
        // Default TSettings has no listen value, which turns the metrics off: no message, no
        // trouble and no port.
        TExporter off(TSettings{}, "1.0.0", "pemla.INI",
                      [&](const std::string& text) { told.push_back(text); });
        off.Publish(Mixed());
        EXPECT_TRUE(told.empty());
        EXPECT_EQ(off.Trouble(), "");
        EXPECT_EQ(off.Port(), 0);
    }
}

} // namespace
