// Desktop notifications of alarm changes: org.freedesktop.Notifications on the session bus, through
// Qt.
#pragma once

#include "Notices.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QIcon;

namespace Desktop {

/// The picture a notification carries: RGBA, 8 bits a sample, rows without
/// padding (width * 4 bytes each). Empty: none.
struct TImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

/// The icon at 32 × 32 as a notification carries it.
TImage NotificationImage(const QIcon& icon);

/// Desktop notifications of alarm changes, one on screen per channel.
class TNotifier {
public:
    /// Given a notification that no service took: its title (the notice's
    /// summary), its text (the body), and whether it tells of an alarm entered.
    using TFallback =
        std::function<void(const std::string& title, const std::string& text, bool critical)>;

    /// What every notification shows of the program: its icon (hint
    /// image-data), so that it shows wherever Pemla runs from, and the icon's
    /// name in the icon theme, where it has one (empty: none).
    struct TLooks {
        TImage icon;
        std::string iconName;
    };

    /// looks: asked once, at the first notification (the icon theme costs
    /// memory that a program without alarms need not spend). Closed
    /// notifications are listened for from here on.
    explicit TNotifier(TFallback fallback, std::function<TLooks()> looks = {});
    /// Withdraws the notifications on screen (CloseNotification), waiting a
    /// moment at most for the bus to take the calls.
    ~TNotifier();
    TNotifier(const TNotifier&) = delete;
    TNotifier& operator=(const TNotifier&) = delete;

    /// Sends Alarms::NoticeOf(change) from "Pemla" without waiting for the
    /// answer: for an alarm entered urgency critical, the sound-name hint and
    /// no expiry; for one that is over urgency normal; always the hints
    /// desktop-entry "pemla" and image-data. Which notification it replaces
    /// is Alarms::TNotices' rule: one per channel on screen. Where there is
    /// no session bus, or no notification service answers within a few
    /// seconds, the fallback gets it instead (later, from the event loop).
    void Send(const Alarms::TChange& change);

private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

} // namespace Desktop
