// Desktop notifications of alarm changes for the headless program, over sd-bus, where a session bus
// is.
#pragma once

#include "Alarms.h"

#include <array>
#include <cstdint>
#include <poll.h>

struct sd_bus;

namespace Service {

/// org.freedesktop.Notifications on the session bus, without Qt. A program run by a
/// service manager has no session bus: then it stays idle and Send does nothing.
class TBusNotifier {
public:
    /// Connects where $DBUS_SESSION_BUS_ADDRESS names a bus or $XDG_RUNTIME_DIR/bus is
    /// there; a bus that does not answer is said once on standard error.
    TBusNotifier();
    ~TBusNotifier();
    TBusNotifier(const TBusNotifier&) = delete;
    TBusNotifier& operator=(const TBusNotifier&) = delete;

    /// What to poll for: fd -1 without a bus.
    pollfd Poll() const;
    /// Handles what the bus sent or can take now; call when Poll()'s fd is ready.
    void Process();
    /// Sends ChangeText(change) without waiting: critical for an alarm entered. It
    /// replaces the channel's last notification, so one per channel stays on screen.
    void Send(const Alarms::TChange& change);

private:
    sd_bus* bus_ = nullptr;
    std::array<std::uint32_t, 4> shown_{}; ///< the server's id of each channel's notification
};

} // namespace Service
