// Cost of the 100 ms tick with four channels on the simulated port, and proof that it never
// allocates: the sampling alone, the readout, and the station's whole tick, also with two
// channels reading sensors.
#include "JoyInit.h"
#include "Measure.h"
#include "Station.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <unistd.h>

namespace {
/// The allocations of the thread that ticks (each benchmark sets Ticking on it); the sensor
/// reader's own thread is not the tick's.
std::atomic<long> Allocations{0};
thread_local bool Ticking = false;
} // namespace

void* operator new(std::size_t size) {
    if (Ticking) Allocations.fetch_add(1, std::memory_order_relaxed);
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
    Ticking = true;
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
    Ticking = true;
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

/// Warms station up (four readouts), then ticks it under the benchmark, counting what the
/// ticking thread allocates; an allocation fails the benchmark with failure.
void TickUnderBenchmark(benchmark::State& state, Station::TStation& station, const char* failure) {
    for (int i = 0; i < 64; ++i)
        station.Tick();
    const long before = Allocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(station.Tick());
    const long allocated = Allocations.load() - before;
    state.counters["allocations"] = static_cast<double>(allocated);
    if (allocated != 0) state.SkipWithError(failure);
}

/// The station's tick, a readout every sixteenth with the log kept in memory, the alarms
/// judged against limits and the report handed over.
void StationTick(benchmark::State& state) {
    Ticking = true;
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
    TickUnderBenchmark(state, station, "the station's tick allocated");
    state.counters["readouts"] = static_cast<double>(titles);
}
BENCHMARK(StationTick);

/// The same with channels 3 and 4 reading sensors of a sysfs tree of the benchmark's own: the
/// tick hands the reader its round and takes what it found, without waiting or allocating.
void StationTickWithSensors(benchmark::State& state) {
    Ticking = true;
    namespace fs = std::filesystem;
    char folder[] = "/tmp/pemla-bench-XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("cannot make a sysfs tree in /tmp");
        return;
    }
    const fs::path root = folder;
    int n = 0;
    for (const std::string device : {"0-0048", "0-0049"}) {
        const std::string name = "hwmon" + std::to_string(n++);
        const fs::path hwmon = root / "devices/platform/i2c-0" / device / "hwmon" / name;
        fs::create_directories(hwmon);
        fs::create_directory_symlink("../../../" + device, hwmon / "device");
        fs::create_directories(root / "class/hwmon");
        fs::create_directory_symlink(hwmon, root / "class/hwmon" / name);
        std::FILE* input = std::fopen((hwmon / "temp1_input").c_str(), "w");
        if (input) std::fputs("21500\n", input), std::fclose(input);
    }
    ::setenv("PEMLA_SYSFS", folder, 1);
    auto port = Measure::MakeSimulatedService(FixedTemperatures());
    Setup(*port);
    Station::TSettings settings;
    settings.channels = JoyInit::Kanavat;
    settings.sources = {"", "", "hwmon:0-0048/temp1", "hwmon:0-0049/temp1"};
    settings.log = false;
    long values = 0;
    {
        Station::TStation station({{}, {}, settings, [&values](const Station::TReport& report) {
                                       values += report.readout.channels[3].raw == 21500;
                                   }});
        ::unsetenv("PEMLA_SYSFS");
        TickUnderBenchmark(state, station, "the station's tick with sensors allocated");
        state.counters["sensor values"] = static_cast<double>(values);
    }
    fs::remove_all(root);
}
BENCHMARK(StationTickWithSensors);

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
