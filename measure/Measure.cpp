// The 100 ms sampling tick, the window sums and the readout that shows them.
#include "Measure.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace Measure {

namespace detail {
TJoyInfo JoyInfo1;
TJoyInfo JoyInfo2;
std::array<std::uint32_t*, 4> AxisPtr{};
} // namespace detail

std::array<bool, 4> Valid{};
std::array<TRing, 4> Samples{};
std::array<bool, 4> Primed{};
std::int32_t TickCount = 0;

std::int32_t LastSum = 0;
long double TempValue = 0;
std::string TempText;
std::string TitleText;
std::array<TReading, 4> Readings{};

namespace {

TJoystickService* Service = nullptr;

[[gnu::hot]] std::uint32_t joyGetPosEx(unsigned id, TJoyInfo& info) noexcept {
    return Service ? Service->GetPosEx(id, info) : JOYERR_UNPLUGGED;
}

} // namespace

void SetJoystickService(TJoystickService* service) noexcept {
    Service = service;
}

void PrepareSampling() {
    detail::AxisPtr = {&detail::JoyInfo1.dwXpos, &detail::JoyInfo1.dwYpos, &detail::JoyInfo2.dwXpos,
                       &detail::JoyInfo2.dwYpos};
    detail::JoyInfo1 = {};
    detail::JoyInfo2 = {};
    // The title is rebuilt every 1.6 s; keep its storage so that costs nothing.
    TitleText.reserve(64);
    TempText.reserve(15);
}

std::int32_t SumSamples(const TRing& ring, int n) {
    std::uint32_t sum = 0;
    for (int i = 0; i < n && i < RingSize; ++i)
        sum += static_cast<std::uint32_t>(ring[i]);
    return static_cast<std::int32_t>(sum);
}

// The tick code sits together in the hot text section: after 100 ms asleep
// it runs from a cold cache, and fewer pages mean fewer misses.
[[gnu::hot]] bool SampleTick() noexcept {
    if (JoyInit::Joy1Use) Valid[0] = joyGetPosEx(0, detail::JoyInfo1) == JOYERR_NOERROR;
    if (JoyInit::Joy2Use) Valid[2] = joyGetPosEx(1, detail::JoyInfo2) == JOYERR_NOERROR;
    Valid[1] = Valid[0];
    Valid[3] = Valid[2];
    // The counter wraps after 2^32 ticks; as 2^32 is a multiple of 32, the
    // ring index and the readout rhythm carry on across the wrap unchanged.
    const std::uint32_t tick = static_cast<std::uint32_t>(TickCount);
    const std::size_t slot = tick % RingSize;
    for (std::size_t i = 0; i < Samples.size(); ++i) {
        if (!JoyInit::Kanavat[i].Use || !Valid[i]) continue;
        const auto reading = static_cast<std::int32_t>(*detail::AxisPtr[i]);
        if (Primed[i]) {
            Samples[i][slot] = reading;
        } else {
            Samples[i].fill(reading);
            Primed[i] = true;
        }
    }
    TickCount = static_cast<std::int32_t>(tick + 1);
    return (static_cast<std::uint32_t>(TickCount) % 16) == 0;
}

std::string FormatTemp(long double celsius) {
    const long double magnitude = std::round(std::fabs(celsius));
    std::string digits;
    if (celsius < 0) digits = "-";
    if (magnitude < 1e18L) {
        // Whole numbers through to_chars: printf's long double path is far longer.
        char buffer[20];
        const char* end = std::to_chars(buffer, buffer + sizeof buffer,
                                        static_cast<unsigned long long>(magnitude))
                              .ptr;
        digits.append(buffer, static_cast<std::size_t>(end - buffer));
    } else {
        char buffer[64];
        const int n = std::snprintf(buffer, sizeof buffer, "%.0Lf", magnitude);
        if (n < 0 || static_cast<std::size_t>(n) + digits.size() >= sizeof buffer)
            return std::string(UnknownText);
        digits.append(buffer, static_cast<std::size_t>(n));
    }
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), ' ');
    return digits;
}

void Readout(TReadoutView& view) {
    const bool rows = view.RowsLive();
    TitleText.clear();
    for (int i = 0; i < 4; ++i) {
        TReading& reading = Readings[i];
        reading = {};
        if (!JoyInit::Kanavat[i].Use) continue;
        if (Valid[i]) {
            const JoyInit::TTemperature t =
                JoyInit::ComputeTemp(JoyInit::Kanavat[i], SumSamples(Samples[i], RingSize));
            if (t.Celsius)
                reading = {TReading::TKind::Value, static_cast<double>(*t.Celsius)};
            else
                reading.kind = TReading::TKind::Unknown;
            LastSum = t.Sum;
            TempValue = t.Celsius.value_or(NAN);
            TempText = t.Celsius ? FormatTemp(*t.Celsius) : std::string(UnknownText);
            if (rows) {
                char caption[16];
                std::snprintf(caption, sizeof caption, " %d", static_cast<int>(LastSum));
                view.SetPanelCaption(i, caption);
                if (!view.EditBeingTyped(i)) view.SetEditText(i, TempText);
            }
        } else {
            TempText = FailedText;
            reading.kind = TReading::TKind::Failed;
            if (rows) {
                view.SetPanelCaption(i, " ?????");
                view.SetEditText(i, FailedText);
            }
        }
        view.SetChannelText(i, TempText);
        TitleText += "  ";
        TitleText += TempText;
    }
    TitleText += " \u00B0C";
    view.SetTitle(TitleText);
}

} // namespace Measure
