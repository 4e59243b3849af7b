// The 100 ms sampling tick, the window sums and the readout that shows them.
#include "Measure.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace Measure {

namespace detail {
// JoyInfo1 takes joystick 0's polls and JoyInfo2 joystick 1's. AxisPtr maps channel i to one of
// their fields, and stays all null until PrepareSampling has run.
TJoyInfo JoyInfo1;
TJoyInfo JoyInfo2;
std::array<std::uint32_t*, 4> AxisPtr{};
} // namespace detail

std::array<bool, 4> Valid{};
std::array<TRing, 4> Samples{};
std::array<bool, 4> Primed{};
std::int32_t TickCount = 0;

namespace {

// Not owned. While it is null, every poll reports JOYERR_UNPLUGGED, so Valid turns false for each
// joystick that is polled.
TJoystickService* Service = nullptr;

[[gnu::hot]] std::uint32_t joyGetPosEx(unsigned id, TJoyInfo& info) noexcept {
    return Service ? Service->GetPosEx(id, info) : JOYERR_UNPLUGGED;
}

} // namespace

void SetJoystickService(TJoystickService* service) noexcept {
    Service = service;
}

// Must run before the first SampleTick. That tick dereferences AxisPtr[i] for each channel in use
// whose poll succeeded.
void PrepareSampling() {
    detail::AxisPtr = {&detail::JoyInfo1.dwXpos, &detail::JoyInfo1.dwYpos, &detail::JoyInfo2.dwXpos,
                       &detail::JoyInfo2.dwYpos};
    detail::JoyInfo1 = {};
    detail::JoyInfo2 = {};
}

// Adds in unsigned 32-bit arithmetic so that overflow wraps with defined behaviour before the cast
// back. n is capped at RingSize, so n = 40 sums 32 slots, and n <= 0 gives 0.
std::int32_t SumSamples(const TRing& ring, int n) {
    std::uint32_t sum = 0;
    for (int i = 0; i < n && i < RingSize; ++i)
        sum += static_cast<std::uint32_t>(ring[i]);
    return static_cast<std::int32_t>(sum);
}

// The tick code sits together in the hot text section: after 100 ms asleep
// it runs from a cold cache, and fewer pages mean fewer misses.
[[gnu::hot]] bool SampleTick(const TChannelTable& table) noexcept {
    // One poll feeds both axes of a joystick. A joystick with neither channel in use is not
    // polled, and its Valid keeps the value from its last poll.
    if (table[0].Use || table[1].Use) Valid[0] = joyGetPosEx(0, detail::JoyInfo1) == JOYERR_NOERROR;
    if (table[2].Use || table[3].Use) Valid[2] = joyGetPosEx(1, detail::JoyInfo2) == JOYERR_NOERROR;
    Valid[1] = Valid[0];
    Valid[3] = Valid[2];
    // The counter wraps after 2^32 ticks; as 2^32 is a multiple of 32, the
    // ring index and the readout rhythm carry on across the wrap unchanged.
    const std::uint32_t tick = static_cast<std::uint32_t>(TickCount);
    // Example: TickCount 37 stores into slot 5, overwriting the reading from tick 5.
    const std::size_t slot = tick % RingSize;
    for (std::size_t i = 0; i < Samples.size(); ++i) {
        if (!table[i].Use || !Valid[i]) continue;
        const auto reading = static_cast<std::int32_t>(*detail::AxisPtr[i]);
        // The first reading fills all 32 slots, so the window sum is at once 32 times that
        // reading.
        if (Primed[i]) {
            Samples[i][slot] = reading;
        } else {
            Samples[i].fill(reading);
            Primed[i] = true;
        }
    }
    TickCount = static_cast<std::int32_t>(tick + 1);
    // Tests the count after the increment. Tick 15 makes TickCount 16 and returns true, so a
    // readout falls due every sixteenth tick.
    return (static_cast<std::uint32_t>(TickCount) % 16) == 0;
}

// Clears Use on sensor channels so that SampleTick polls no joystick for them. Their readings in
// Samples then stop changing.
TChannelTable SamplingTable(const TChannelTable& table, const TSensorReadings& sensors) noexcept {
    TChannelTable sampled = table;
    for (std::size_t i = 0; i < sampled.size(); ++i)
        if (sensors[i].kind != Sensors::TReading::TKind::GamePort) sampled[i].Use = false;
    return sampled;
}

namespace {

/// FormatTemp's digits into text, without allocating for any value; "---" where they
/// would not fit.
void FormatTempInto(long double celsius, TText& text) {
    // The sign is written apart from the rounded magnitude. So -0.3 rounds to 0 but still gives
    // "-0", padded to " -0".
    const long double magnitude = std::round(std::fabs(celsius));
    char digits[64];
    std::size_t n = 0;
    if (celsius < 0) digits[n++] = '-';
    // Below 1e18 the magnitude fits unsigned long long. Larger values go through snprintf.
    if (magnitude < 1e18L) {
        // Whole numbers through to_chars: printf's long double path is far longer.
        const char* end = std::to_chars(digits + n, digits + sizeof digits,
                                        static_cast<unsigned long long>(magnitude))
                              .ptr;
        n = static_cast<std::size_t>(end - digits);
    } else {
        const int written = std::snprintf(digits + n, sizeof digits - n, "%.0Lf", magnitude);
        if (written < 0 || static_cast<std::size_t>(written) + n >= sizeof digits)
            n = 0;
        else
            n += static_cast<std::size_t>(written);
    }
    // TText holds 31 bytes. Digits that would be cut show "---" instead.
    if (n == 0 || n > 31) {
        text.assign(UnknownText);
        return;
    }
    // Pads to three characters: "25" becomes " 25", while "1000" gets no padding.
    text.assign(std::string_view("   ", n < 3 ? 3 - n : 0));
    text.append({digits, n});
}

} // namespace

std::int64_t WholeDegrees(long double celsius) {
    const long double rounded = std::round(celsius); // halves away from zero, as FormatTemp
    using TLimits = std::numeric_limits<std::int64_t>;
    // NaN gives 0. The bounds sit just inside int64's range of about ±9.22e18, so the cast below
    // is always defined.
    if (std::isnan(rounded)) return 0;
    if (rounded <= -9.2e18L) return TLimits::min();
    if (rounded >= 9.2e18L) return TLimits::max();
    return static_cast<std::int64_t>(rounded);
}

TReading TReading::Of(long double celsius) {
    return {TKind::Value, static_cast<double>(celsius), WholeDegrees(celsius)};
}

std::string FormatTemp(long double celsius) {
    TText text;
    FormatTempInto(celsius, text);
    return std::string(text.view());
}

namespace {

/// The raw figure as the row shows it: " <value>".
void RawTextInto(std::int32_t raw, TText& text) {
    char caption[16];
    // The 16-byte buffer holds the space, a sign and ten digits. A negative return leaves the text
    // empty.
    const int n = std::snprintf(caption, sizeof caption, " %d", static_cast<int>(raw));
    text.assign({caption, static_cast<std::size_t>(n > 0 ? n : 0)});
}

void FailedInto(TReading& reading) {
    reading.kind = TReading::TKind::Failed;
    reading.text.assign(FailedText);
    reading.rawText.assign(" ?????");
}

} // namespace

TReadout Readout(const TChannelTable& table, const TSensorReadings& sensors) noexcept {
    using TSensorKind = Sensors::TReading::TKind;
    TReadout readout;
    readout.tick = TickCount;
    const auto port = [&](std::size_t i) {
        return table[i].Use && sensors[i].kind == TSensorKind::GamePort;
    };
    readout.joystickUp = {(port(0) || port(1)) && Valid[0], (port(2) || port(3)) && Valid[2]};
    for (std::size_t i = 0; i < table.size(); ++i) {
        TReading& reading = readout.channels[i];
        // A channel not in use keeps its default Off reading and adds nothing to the title.
        if (!table[i].Use) continue;
        const Sensors::TReading& sensor = sensors[i];
        if (sensor.kind == TSensorKind::Value) {
            // Example: 25500 millidegrees gives 25.5 °C, the text " 26" and the raw text " 25500".
            const long double celsius = sensor.millidegrees / 1000.0L;
            reading = TReading::Of(celsius);
            FormatTempInto(celsius, reading.text);
            reading.raw = sensor.millidegrees;
            RawTextInto(sensor.millidegrees, reading.rawText);
        } else if (sensor.kind == TSensorKind::Failed) {
            FailedInto(reading);
        } else if (Valid[i]) {
            const JoyInit::TTemperature t =
                JoyInit::ComputeTemp(table[i], SumSamples(Samples[i], RingSize));
            if (t.Celsius) {
                reading = TReading::Of(*t.Celsius);
                FormatTempInto(*t.Celsius, reading.text);
            } else {
                reading.kind = TReading::TKind::Unknown;
                reading.text.assign(UnknownText);
            }
            reading.raw = t.Sum;
            RawTextInto(t.Sum, reading.rawText);
        } else {
            FailedInto(reading);
        }
        // Two channels at 25 and 26 give "   25   26 °C". At most 4 × (2 + 31) + 4 = 136 bytes are
        // written, which fits the 160-byte title.
        readout.title.append("  ");
        readout.title.append(reading.text);
    }
    readout.title.append(" \u00B0C");
    return readout;
}

void ShowRows(const TReadout& readout, TRowView& view) {
    // Until the rows are live, nothing is written.
    if (!view.RowsLive()) return;
    for (int i = 0; i < 4; ++i) {
        const TReading& reading = readout.channels[i];
        if (reading.kind == TReading::TKind::Off) continue;
        view.SetPanelCaption(i, reading.rawText);
        // A failure overwrites the edit even while the user types. Any other reading leaves the
        // typed text alone.
        if (reading.kind == TReading::TKind::Failed || !view.EditBeingTyped(i))
            view.SetEditText(i, reading.text);
    }
}

} // namespace Measure
