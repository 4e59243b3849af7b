// Serves a fixed snapshot through the exporter while a 100 ms tick runs, as the program's loop
// does.
//
// Usage: metrics_driver HOST PORT [IDLE [REQUEST]] (PORT 0: any free one; IDLE: the seconds after
// which an idle client is closed, REQUEST the seconds a whole request may take, the exporter's own
// by default). Publishes the snapshot, prints
// "port N", then ticks every 100 ms and publishes again at every 16th tick, until its standard
// input ends; then prints "ticks N maxgap MS" (the longest time between two ticks) and exits.
#include "Metrics.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fputs("usage: metrics_driver HOST PORT [IDLE [REQUEST]]\n", stderr);
        return 2;
    }
    Metrics::TSettings settings;
    settings.listen = Metrics::TListen{argv[1], static_cast<std::uint16_t>(std::atoi(argv[2]))};
    Metrics::TLimits limits;
    if (argc >= 4) limits.idle = std::chrono::seconds(std::atoi(argv[3]));
    if (argc >= 5) limits.request = std::chrono::seconds(std::atoi(argv[4]));
    Metrics::TExporter exporter(settings, "1.0.0-test", "driver.INI", {}, limits);

    // Channels 1 and 3 in use, 2 and 4 switched off.
    using Alarms::TState;
    Metrics::TSnapshot snapshot;
    snapshot.channels[0] = {true, 400000, 21.5, TState::Normal};
    snapshot.channels[2] = {true, 612345, -3.25, TState::High};
    snapshot.joystickUp = {true, true};

    // The page holds the channels from the start.
    exporter.Publish(snapshot);
    if (!exporter.Port()) return 1;
    std::printf("port %u\n", static_cast<unsigned>(exporter.Port()));
    std::fflush(stdout);

    std::atomic<bool> stop = false;
    std::thread input([&stop] {
        char buffer[64];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        stop = true;
    });

    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    auto last = next;
    long ticks = 0;
    Clock::duration maxGap{};
    while (!stop) {
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
        const auto now = Clock::now();
        if (now - last > maxGap) maxGap = now - last;
        last = now;
        if (++ticks % 16 == 0) exporter.Publish(snapshot);
    }
    input.join();
    std::printf("ticks %ld maxgap %lld\n", ticks,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(maxGap).count()));
    return 0;
}
