// One simulated week of 100 ms ticks through the station (sampling, readout, log, alarms): the heap
// must not grow, the rhythm and the title must hold.
#include "JoyInit.h"
#include "Measure.h"
#include "Station.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <string_view>

namespace {
std::atomic<long> Allocations{0};
std::atomic<long> LiveBytes{0};
} // namespace

// Counts every allocation and the bytes still held, as malloc hands them out.
void* operator new(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    Allocations.fetch_add(1, std::memory_order_relaxed);
    LiveBytes.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    LiveBytes.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

/// One week of ticks at 100 ms, and the readouts every sixteenth of them.
constexpr std::int64_t WeekTicks = 7LL * 24 * 60 * 60 * 10;
constexpr std::int64_t TicksPerReadout = 16;
constexpr std::int64_t WeekReadouts = WeekTicks / TicksPerReadout;
static_assert(WeekTicks == 6'048'000 && WeekReadouts == 378'000);
/// The first readout whose window sum is over 32 readings, and one readout more.
constexpr std::int64_t ReferenceTick = 48;

/// A view that takes the reports and only counts the titles and keeps the last one.
class TNullView final {
public:
    void Show(const Station::TReport& report) {
        ++titles_;
        last_ = report.readout.title;
        for (const Measure::TReading& reading : report.readout.channels)
            bytes_ += reading.text.size() + reading.rawText.size();
    }
    long Titles() const { return titles_; }
    std::string_view LastTitle() const { return last_; }
    std::size_t Bytes() const { return bytes_; }

private:
    long titles_ = 0;
    Measure::TFixedText<160> last_;
    std::size_t bytes_ = 0;
};

int Failures = 0;
void Check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++Failures;
}

} // namespace

int main() {
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();

    Measure::TSimulation simulation;
    simulation.fixed = true;
    simulation.celsius = {25, 40, -5, 80};
    const auto port = Measure::MakeSimulatedService(simulation);
    for (auto& k : JoyInit::Kanavat)
        k = JoyInit::DefaultChannel(true);
    JoyInit::UpdateJoyUse();
    Measure::PrepareSampling();
    Measure::SetJoystickService(port.get());
    Measure::TickCount = 0;

    // The title the fixed temperatures should give, built apart from the readout.
    std::string expected;
    for (double c : simulation.celsius)
        expected += "  " + Measure::FormatTemp(c);
    expected += " \u00B0C";

    TNullView view;
    Station::TSettings settings;
    settings.channels = JoyInit::Kanavat;
    settings.log = false; // in memory only: the plot's recent readouts
    Station::TStation station(
        {{}, {}, settings, [&view](const Station::TReport& report) { view.Show(report); }});
    std::string reference;
    reference.reserve(64); // so that keeping the title later allocates nothing
    const long allocationsBefore = Allocations.load();
    const long liveBefore = LiveBytes.load();
    const std::size_t heapBefore = mallinfo2().uordblks;

    std::int64_t readouts = 0;
    std::int64_t lastReadoutTick = 0;
    std::int64_t offBeat = 0;        // readouts not exactly 16 ticks after the one before
    std::int64_t counterOffBeat = 0; // readouts where TickCount is not a multiple of 16
    for (std::int64_t tick = 1; tick <= WeekTicks; ++tick) {
        if (!station.Tick()) continue;
        ++readouts;
        if (tick - lastReadoutTick != TicksPerReadout) ++offBeat;
        if (static_cast<std::uint32_t>(Measure::TickCount) % TicksPerReadout != 0) ++counterOffBeat;
        lastReadoutTick = tick;
        if (tick == ReferenceTick) reference = view.LastTitle();
    }
    const long allocated = Allocations.load() - allocationsBefore;
    const long liveGrowth = LiveBytes.load() - liveBefore;
    const long heapGrowth = static_cast<long>(mallinfo2().uordblks) - static_cast<long>(heapBefore);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

    std::printf("ticks: %lld, final TickCount %d\n", static_cast<long long>(WeekTicks),
                static_cast<int>(Measure::TickCount));
    std::printf("readouts: %lld (expected %lld), titles set: %ld, last readout at tick %lld\n",
                static_cast<long long>(readouts), static_cast<long long>(WeekReadouts),
                view.Titles(), static_cast<long long>(lastReadoutTick));
    std::printf("allocations during the week: %ld; live heap growth %ld bytes; malloc in-use "
                "growth %ld bytes\n",
                allocated, liveGrowth, heapGrowth);
    std::printf("title at tick %lld: '%s'\ntitle at the end:  '%s'\nrow text bytes: %zu\n",
                static_cast<long long>(ReferenceTick), reference.c_str(),
                std::string(view.LastTitle()).c_str(), view.Bytes());
    std::printf("took %.2f s\n", seconds);

    Check(Measure::TickCount == WeekTicks, "TickCount counted every tick");
    Check(readouts == WeekReadouts, "378000 readouts in the week");
    Check(view.Titles() == WeekReadouts, "one title per readout");
    Check(offBeat == 0 && lastReadoutTick == WeekTicks,
          "every readout exactly 16 ticks after the one before");
    Check(counterOffBeat == 0, "every readout at a TickCount that is a multiple of 16");
    Check(liveGrowth <= 0, "the live heap did not grow");
    Check(heapGrowth <= 0, "malloc's bytes in use did not grow");
    Check(allocated == 0, "the week allocated nothing after start-up");
    Check(!reference.empty() && reference == expected,
          "the title after the first full window shows the fixed temperatures");
    Check(view.LastTitle() == reference,
          "the title at the end equals the title after the first full window");
    Measure::SetJoystickService(nullptr);
    return Failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
