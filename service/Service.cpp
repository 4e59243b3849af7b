// The headless loop: a 100 ms timerfd and a signalfd in poll(), the station after each readout.
#include "Service.h"

#include "BusNotifier.h"
#include "JoyInit.h"
#include "Measure.h"
#include "Station.h"
#include "Text.h"
#include "UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace Service {

using sys::Say;

namespace {


/// A timer that expires every 100 ms from now.
sys::UniqueFd MakeTicker() {
    sys::UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!fd) throw sys::SystemError("create", "the 100 ms timer", errno);
    itimerspec period{};
    period.it_interval.tv_nsec = 100'000'000;
    period.it_value.tv_nsec = 100'000'000;
    if (::timerfd_settime(fd.get(), 0, &period, nullptr) != 0)
        throw sys::SystemError("start", "the 100 ms timer", errno);
    return fd;
}

} // namespace

int Run(const Pemla::TOptions& options, int signalFd) {
    try {
        const auto port = Pemla::MakeJoystickService(options);
        Measure::SetJoystickService(port.get());
        Measure::PrepareSampling();
        // Nothing here changes the settings, so nothing saves them: a stop is no write to a
        // file that is often read-only to the service.

        TBusNotifier notifier;
        // The station runs on this loop: its reports need nothing but the notifications.
        Station::TStation station(
            {{History::LogFolder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")), {}, {}},
             JoyInit::IniName,
             Station::CurrentSettings(),
             [&notifier](const Station::TReport& report) {
                 for (const Alarms::TChange& change : report.changes)
                     notifier.Send(change);
             }});

        const sys::UniqueFd ticker = MakeTicker();
        for (;;) {
            pollfd fds[3] = {{ticker.get(), POLLIN, 0}, {signalFd, POLLIN, 0}, notifier.Poll()};
            if (sys::RetryEintr([&] { return ::poll(fds, 3, -1); }) < 0)
                throw sys::SystemError("wait for", "the 100 ms timer", errno);
            if (fds[1].revents & POLLIN) break;
            if (fds[2].revents) notifier.Process();
            if (fds[0].revents & POLLIN) {
                std::uint64_t expired = 0;
                if (sys::RetryEintr(
                        [&] { return ::read(ticker.get(), &expired, sizeof expired); }) < 0 &&
                    errno != EAGAIN)
                    throw sys::SystemError("read", "the 100 ms timer", errno);
                // A late wake-up runs one tick, as a window's timer does.
                if (station.Tick()) notifier.Process(); // sends what the readout queued
            }
        }
        Measure::SetJoystickService(nullptr);
    } catch (const std::exception& e) {
        Say(e.what());
        Measure::SetJoystickService(nullptr);
        return 1;
    }
    return 0;
}

} // namespace Service
