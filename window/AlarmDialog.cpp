// The "Hälytykset" dialog: its fields and buttons; reading and saving the limits is plain code.
#include "AlarmDialog.h"

#include "Alarms.h"
#include "Handlers.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace Window {

// Lays out a grid whose row 0 holds the two headings and rows 1 to 4 one channel each: column 0
// the channel label, column 1 the low field and column 2 the high one. Channel 3's high field, for
// example, is named AlarmHigh3 and stored in fields_[2][1].
TAlarmDialog::TAlarmDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("AlarmDialog"));
    setWindowTitle(QStringLiteral("Pemla – Hälytykset"));

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("Alaraja °C"), this), 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Yläraja °C"), this), 0, 2);
    static constexpr const char* names[2] = {"AlarmLow", "AlarmHigh"};
    for (int i = 0; i < 4; ++i) {
        grid->addWidget(new QLabel(QStringLiteral("Kanava %1").arg(i + 1), this), i + 1, 0);
        for (int k = 0; k < 2; ++k) {
            auto* field = new QLineEdit(this);
            field->setObjectName(QLatin1String(names[k]) + QString::number(i + 1));
            field->setMaxLength(11);
            field->setFixedWidth(64);
            grid->addWidget(field, i + 1, k + 1);
            fields_[i][k] = field;
        }
    }
    auto* note =
        new QLabel(QStringLiteral("Tyhjä kenttä: ei rajaa. Rajat kokonaisina asteina."), this);
    note->setWordWrap(true);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("AlarmOK"));
    ok->setDefault(true);
    QPushButton* cancel =
        buttons->addButton(QStringLiteral("Peruuta"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("AlarmPeruuta"));
    // OK goes through OkClick, which may keep the dialog open; Peruuta rejects at once and leaves
    // the fields and JoyInit::Limits untouched.
    connect(ok, &QPushButton::clicked, this, &TAlarmDialog::OkClick);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(note);
    layout->addWidget(buttons);
    // Wide enough that a window manager's title bar shows the whole caption.
    setMinimumWidth(300);
}

// Alarms::FieldsOf turns each channel's limits into two texts, index 0 for low and 1 for high, the
// same order as fields_.
void TAlarmDialog::Load(const std::array<JoyInit::TAlarmLimits, 4>& limits) {
    const Alarms::TLimitFields texts = Alarms::FieldsOf(limits);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 2; ++k)
            fields_[i][k]->setText(QString::fromStdString(texts[i][k]));
}

void TAlarmDialog::OkClick() {
    // Inside the error boundary, a throw from parsing or saving skips accept(), so the dialog
    // stays open with the user's text and the error is shown.
    RunHandler([this] {
        Alarms::TLimitFields texts;
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 2; ++k)
                texts[i][k] = fields_[i][k]->text().toStdString();
        // Parsing comes before any save, so a refused field leaves both the saved settings and
        // JoyInit::Limits unchanged.
        const std::array<JoyInit::TAlarmLimits, 4> limits = Alarms::ParseLimitFields(texts);
        // A save that fails clears Changed all the same: set it again, or a
        // channel switched on or off before would not be saved at exit.
        const bool changed = JoyInit::Changed;
        try {
            JoyInit::SaveSettings(JoyInit::Kanavat, limits);
        } catch (...) {
            // Rethrows after restoring, so RunHandler still reports the failed save.
            JoyInit::Changed = changed;
            throw;
        }
        // Set only after the save has returned, so the limits in memory do not run ahead of what
        // was saved.
        JoyInit::Limits = limits;
        accept();
    });
}

} // namespace Window
