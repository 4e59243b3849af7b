// Desktop notifications of alarm changes: org.freedesktop.Notifications on the session bus, through
// Qt.
#pragma once

#include "Alarms.h"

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
    /// Given a notification that no service took: its title, its text, and
    /// whether it tells of an alarm entered.
    using TFallback =
        std::function<void(const std::string& title, const std::string& text, bool critical)>;

    /// icon: the program's icon, sent with every notification (hint
    /// image-data), so that it shows wherever Pemla runs from; iconName: the
    /// icon's name in the icon theme, where it has one (empty: none).
    explicit TNotifier(TFallback fallback, TImage icon = {}, std::string iconName = {});
    ~TNotifier();
    TNotifier(const TNotifier&) = delete;
    TNotifier& operator=(const TNotifier&) = delete;

    /// Sends Alarms::ChangeText(change) from "Pemla" without waiting for the
    /// answer: urgency critical for an alarm entered, normal for one that is
    /// over, with the hints desktop-entry "pemla" and image-data. Each change
    /// replaces the channel's earlier notification (replaces_id: the id the
    /// service gave it), so at most one per channel is on screen; a change
    /// sent while the channel's previous one awaits its id follows once the
    /// id is there (only the latest such change). Where there is no session
    /// bus, or no notification service answers within a few seconds, the
    /// fallback gets it instead (later, from the event loop).
    void Send(const Alarms::TChange& change);

private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

} // namespace Desktop
