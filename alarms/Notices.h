// Desktop notifications of alarm changes as plain data: what each one says, and which one it
// replaces.
#pragma once

#include "Alarms.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Alarms {

/// One org.freedesktop.Notifications Notify call for a change, apart from the
/// program's name, icon and desktop entry, which the sender adds.
struct TNotice {
    int channel = 0;              ///< 0 to 3
    std::uint32_t replacesId = 0; ///< the channel's notification it replaces; 0: none
    /// Short, so that no list cuts it: "Kanava 2: hälytys", "Kanava 2: hälytys ohi".
    std::string summary;
    /// The temperature and the alarm: "40 °C, yläraja 30 °C", "???, anturi
    /// kadonnut", "28 °C" (a no-break space before "°C").
    std::string body;
    /// An alarm entered: urgency critical, a sound, and no expiry.
    bool critical = false;
    /// The expire_timeout argument: 0 (never) for an alarm entered, -1 (the
    /// server's choice) for its end.
    std::int32_t expireTimeout = -1;
    /// The sound-name hint from the freedesktop sound theme; empty: none.
    std::string_view soundName;
};

/// The sound an alarm entered asks the notification server to play.
inline constexpr std::string_view AlarmSound = "dialog-warning";

/// The notice of a change replacing the notification replacesId.
TNotice NoticeOf(const TChange& change, std::uint32_t replacesId = 0);

/// Which notification each channel has on screen, so that at most one per
/// channel is: each change replaces the channel's last one. A change that
/// comes while the channel's last Notify awaits its id waits for that id
/// (only the latest such change: the one before it is out of date), since
/// without the id it would open a second notification. Plain data: the
/// window and the service each drive it from their own bus.
class TNotices {
public:
    /// The notice to send now, or nothing when the channel's last one awaits
    /// its answer (then Answered gives it).
    std::optional<TNotice> Send(const TChange& change);
    /// The server answered the channel's Notify with id (nothing: an error
    /// or no answer, and the notification it would have replaced stays the
    /// one to replace). Returns the change that waited, to send now.
    std::optional<TNotice> Answered(int channel, std::optional<std::uint32_t> id);
    /// The server closed notification id (NotificationClosed): the next
    /// change of its channel opens a new one.
    void Closed(std::uint32_t id);
    /// The ids of the notifications on screen (0 for a channel without one),
    /// forgotten here: the program withdraws them with CloseNotification at
    /// exit. Changes that wait are dropped.
    std::array<std::uint32_t, 4> TakeShown();
    /// The channel's Notify awaits its answer.
    bool Awaiting(int channel) const { return awaiting_[channel & 3]; }

private:
    std::array<std::uint32_t, 4> shown_{};
    std::array<bool, 4> awaiting_{};
    std::array<std::optional<TChange>, 4> waiting_;
};

} // namespace Alarms
