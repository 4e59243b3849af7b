// The "Hälytykset" dialog: a low and a high limit per channel, saved with OK.
#pragma once

#include "JoyInit.h"

#include <QDialog>
#include <array>

class QLineEdit;
class QPushButton;

namespace Window {

/// Per channel a low and a high field (empty: no limit), "OK" and "Peruuta".
/// Fields are named AlarmLow1 to AlarmLow4 and AlarmHigh1 to AlarmHigh4.
class TAlarmDialog final : public QDialog {
    Q_OBJECT
public:
    explicit TAlarmDialog(QWidget* parent);

    /// Fills the fields from limits.
    void Load(const std::array<JoyInit::TAlarmLimits, 4>& limits);

    /// "OK": refuses a field that is not a whole number, or a low limit not
    /// below the high one, through the handlers' error boundary with the
    /// dialog left open and nothing saved; otherwise saves the limits with
    /// the channel table in one step, keeps them as JoyInit::Limits only when
    /// that save succeeded, and closes. A failed save leaves Changed as it was.
    void OkClick();

private:
    std::array<std::array<QLineEdit*, 2>, 4> fields_{};
};

} // namespace Window
