// Desktop notifications of alarm changes for the headless program, over sd-bus, where a session bus
// is.
#pragma once

#include "Notices.h"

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
    /// Withdraws the notifications on screen (CloseNotification) and flushes them to the bus.
    ~TBusNotifier();
    TBusNotifier(const TBusNotifier&) = delete;
    TBusNotifier& operator=(const TBusNotifier&) = delete;

    /// What to poll for: fd -1 without a bus.
    pollfd Poll() const;
    /// Handles what the bus sent or can take now; call when Poll()'s fd is ready.
    void Process();
    /// Sends Alarms::NoticeOf(change) without waiting: for an alarm entered
    /// critical, with a sound and no expiry. Which notification it replaces is
    /// Alarms::TNotices' rule, as in the window: one per channel on screen.
    void Send(const Alarms::TChange& change);

private:
    /// What an answer to a channel's Notify is handed.
    struct TAnswerSlot {
        TBusNotifier* self = nullptr;
        int channel = 0;
    };
    friend struct TBusCallbacks; ///< sd-bus's callbacks, in the .cpp
    void Dispatch(const Alarms::TNotice& notice);

    sd_bus* bus_ = nullptr;
    Alarms::TNotices notices_;
    std::array<TAnswerSlot, 4> answerSlots_{};
};

} // namespace Service
