// Cost of the 100 ms tick with four channels on the simulated port, and proof that it never
// allocates: the sampling alone, the readout, and the station's whole tick.
#include "JoyInit.h"
#include "Measure.h"
#include "Station.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> Allocations{0};
}

void* operator new(std::size_t size) {
    Allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

void Setup(Measure::TJoystickService& port) {
    for (auto& k : JoyInit::Kanavat)
        k = JoyInit::DefaultChannel(true);
    JoyInit::UpdateJoyUse();
    Measure::PrepareSampling();
    Measure::SetJoystickService(&port);
}

Measure::TSimulation FixedTemperatures() {
    Measure::TSimulation sim;
    sim.fixed = true;
    sim.celsius = {25, 40, -5, 80};
    return sim;
}

/// Times the tick on port and fails the benchmark if any tick allocates.
void TimeTicks(benchmark::State& state, Measure::TJoystickService& port) {
    Setup(port);
    for (int i = 0; i < 64; ++i)
        Measure::SampleTick(JoyInit::Kanavat); // warm up
    const long before = Allocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(Measure::SampleTick(JoyInit::Kanavat));
    const long allocated = Allocations.load() - before;
    state.counters["allocations"] = static_cast<double>(allocated);
    if (allocated != 0) state.SkipWithError("the tick allocated");
}

void Tick(benchmark::State& state) {
    auto port = Measure::MakeSimulatedService(FixedTemperatures());
    TimeTicks(state, *port);
}
BENCHMARK(Tick);

void ReadoutStep(benchmark::State& state) {
    auto port = Measure::MakeSimulatedService(FixedTemperatures());
    Setup(*port);
    for (int i = 0; i < 64; ++i)
        Measure::SampleTick(JoyInit::Kanavat);
    const long before = Allocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(Measure::Readout(JoyInit::Kanavat));
    const long allocated = Allocations.load() - before;
    state.counters["allocations"] = static_cast<double>(allocated);
    if (allocated != 0) state.SkipWithError("the readout allocated");
}
BENCHMARK(ReadoutStep);

/// The station's tick, a readout every sixteenth with the log kept in memory, the alarms
/// judged against limits and the report handed over.
void StationTick(benchmark::State& state) {
    auto port = Measure::MakeSimulatedService(FixedTemperatures());
    Setup(*port);
    Station::TSettings settings;
    settings.channels = JoyInit::Kanavat;
    settings.limits[0].High = 30;
    settings.log = false;
    long titles = 0;
    Station::TStation station({{}, {}, settings, [&titles](const Station::TReport& report) {
                                   titles += !report.readout.title.empty();
                               }});
    for (int i = 0; i < 64; ++i)
        station.Tick();
    const long before = Allocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(station.Tick());
    const long allocated = Allocations.load() - before;
    state.counters["allocations"] = static_cast<double>(allocated);
    state.counters["readouts"] = static_cast<double>(titles);
    if (allocated != 0) state.SkipWithError("the station's tick allocated");
}
BENCHMARK(StationTick);

/// The tick alone, without the simulated port's own arithmetic: what the
/// sampling costs apart from the device calls.
class TConstantPort final : public Measure::TJoystickService {
public:
    std::uint32_t GetPosEx(unsigned, Measure::TJoyInfo& info) noexcept override {
        info.dwXpos = 12500;
        info.dwYpos = 12500;
        return Measure::JOYERR_NOERROR;
    }
};

void TickWithoutDevice(benchmark::State& state) {
    TConstantPort port;
    TimeTicks(state, port);
}
BENCHMARK(TickWithoutDevice);

} // namespace

BENCHMARK_MAIN();
