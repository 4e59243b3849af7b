// The main window's call for attention while a channel is in alarm: the urgency the task bar shows.
#pragma once

class QWidget;

namespace Desktop {

/// Sets or clears the window's urgency on X11: the urgency flag of its
/// WM_HINTS (which stays until cleared here) and _NET_WM_STATE_DEMANDS_ATTENTION
/// (which window managers also clear when the window is activated). Task bars
/// flash or colour the window's button. Does nothing on another platform or
/// before the window has an X window.
void SetUrgent(QWidget& window, bool urgent);

/// When the window asks for attention: from an alarm entered until no
/// channel is in alarm any more, or the user has looked (activated the
/// window); the next alarm entered asks again.
class TUrgency {
public:
    /// An alarm was entered.
    void AlarmEntered() { wanted_ = true; }
    /// After a readout: whether any channel is in alarm. Returns whether
    /// the urgency changed; Urgent() says what it is now.
    bool Readout(bool anyAlarm) {
        if (!anyAlarm) wanted_ = false;
        return Apply();
    }
    /// The user activated the window. Returns whether the urgency changed.
    bool Activated() {
        wanted_ = false;
        return Apply();
    }
    bool Urgent() const { return shown_; }

private:
    bool Apply() {
        if (wanted_ == shown_) return false;
        shown_ = wanted_;
        return true;
    }
    bool wanted_ = false;
    bool shown_ = false;
};

} // namespace Desktop
