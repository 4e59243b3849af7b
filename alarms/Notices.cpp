// What an alarm change's desktop notification says, and the one notification per channel.
#include "Notices.h"

namespace Alarms {

// Only an entered alarm gets the critical flag, no expiry, the sound and the alarm name. An ended
// one keeps the defaults (-1, no sound), and its body is the temperature alone.
TNotice NoticeOf(const TChange& change, std::uint32_t replacesId) {
    TNotice notice;
    notice.channel = change.channel & 3;
    notice.replacesId = replacesId;
    notice.critical = change.Entered();
    const std::string channel = "Kanava " + std::to_string(notice.channel + 1);
    notice.body = ShownTemperature(change.reading);
    if (notice.critical) {
        notice.summary = channel + ": hälytys";
        notice.body += ", " + AlarmName(change.to, change.limit);
        notice.expireTimeout = 0;
        notice.soundName = AlarmSound;
    } else {
        notice.summary = channel + ": hälytys ohi";
    }
    return notice;
}

std::optional<TNotice> TNotices::Send(const TChange& change) {
    const int channel = change.channel & 3;
    // While the channel's Notify awaits its id, this change replaces any change that waited before
    // it.
    if (awaiting_[channel]) {
        waiting_[channel] = change;
        return std::nullopt;
    }
    awaiting_[channel] = true;
    return NoticeOf(change, shown_[channel]);
}

std::optional<TNotice> TNotices::Answered(int channel, std::optional<std::uint32_t> id) {
    channel &= 3;
    awaiting_[channel] = false;
    // No id, or 0, keeps the id to replace as it was.
    if (id && *id != 0) shown_[channel] = *id;
    if (!waiting_[channel]) return std::nullopt;
    const TChange next = *waiting_[channel];
    waiting_[channel].reset();
    // Send marks the channel as awaiting again, so the waiting change goes out replacing the id
    // just received.
    return Send(next);
}

void TNotices::Closed(std::uint32_t id) {
    // 0 stands for no notification, so closing id 0 clears nothing.
    for (std::uint32_t& shown : shown_)
        if (id != 0 && shown == id) shown = 0;
}

std::array<std::uint32_t, 4> TNotices::TakeShown() {
    const std::array<std::uint32_t, 4> shown = shown_;
    shown_ = {};
    for (auto& change : waiting_)
        change.reset();
    return shown;
}

} // namespace Alarms
