// The main window as the wizard and the readout see it: their views' calls, and each row's looks.
#include "MainWindow.h"

#include "Desktop.h"
#include "Looks.h"
#include "MainWindowParts.h"
#include "Sensors.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace Window {

using namespace detail;

void TMainWindow::PaintRow(int i) {
    const Tray::TLook look = rowLooks_[i];
    QLabel* row = Rows[i];
    QLineEdit* edit = TempEdits[i];
    if (look == Tray::TLook::Normal) {
        row->setAutoFillBackground(false);
        row->setPalette(QPalette());
        PaintText(row, Qt::red);
    } else {
        // The alarm's colour behind the digits and the sum, which turn white.
        PaintBackground(row, Tray::AlarmColour(look));
        PaintText(row, Qt::white);
    }
    if (!edit->isReadOnly()) return; // the wizard's white field while typing
    PaintBackground(edit, look == Tray::TLook::Normal ? ButtonFace : Tray::AlarmColour(look));
    PaintText(edit, look == Tray::TLook::Normal ? QColor(Qt::red) : QColor(Qt::white));
}

void TMainWindow::SetButtonCaption(int tag, std::string_view caption) {
    if (QPushButton* b = ButtonByTag(tag)) b->setText(ToQ(caption));
}

void TMainWindow::EnableOtherChannelButtons(int channel, bool enabled) {
    for (int t = 0; t < 4; ++t)
        if (t != channel) ButtonByTag(t)->setEnabled(enabled && !ReadsSensor(t));
}

bool TMainWindow::ReadsSensor(int channel) {
    // A sensor gives degrees already: the wizard's zero offset (the sensor short-circuited)
    // and thermistor points have no meaning for it.
    return Sensors::ParseSource(JoyInit::Sources[channel]).kind !=
           Sensors::TSource::TKind::GamePort;
}

void TMainWindow::ShowInstructions(std::string_view text) {
    // Every CR, LF or CR LF pair ends a line.
    QString lines = ToQ(text);
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    Instructions->setText(lines);
}

void TMainWindow::PointArrowAt(int channel) {
    Arrow->move(Arrow->x(), Rows[channel]->y() + 8);
}

void TMainWindow::ShowCalibrationBox(bool visible) {
    CalibrationBox->setVisible(visible);
}
void TMainWindow::ShowBConstantBox(bool visible) {
    BConstantBox->setVisible(visible);
}
void TMainWindow::ShowRow(int channel, bool visible) {
    Rows[channel]->setVisible(visible);
}
void TMainWindow::ShowEdit(int channel, bool visible) {
    TempEdits[channel]->setVisible(visible);
}

void TMainWindow::SetEditWritable(int channel, bool writable) {
    TempEdits[channel]->setReadOnly(!writable);
    if (writable) {
        PaintBackground(TempEdits[channel], Qt::white);
        PaintText(TempEdits[channel], Qt::red);
    } else {
        PaintRow(channel);
    }
}

std::string TMainWindow::EditText(int channel) const {
    return TempEdits[channel]->text().toStdString();
}
std::string TMainWindow::BConstantText() const {
    return BConstantEdit->text().toStdString();
}
void TMainWindow::SetBConstantText(std::string_view text) {
    BConstantEdit->setText(ToQ(text));
}
void TMainWindow::SelectEditText(int channel) {
    TempEdits[channel]->setSelection(0, 5);
}

bool TMainWindow::EditBeingTyped(int i) const {
    return !TempEdits[i]->isReadOnly() && wizard_.Editing;
}

void TMainWindow::SetPanelCaption(int i, std::string_view text) {
    Rows[i]->setText(ToQ(text));
}

void TMainWindow::SetEditText(int i, std::string_view text) {
    TempEdits[i]->setText(ToQ(text));
}

std::optional<std::int32_t> TMainWindow::WindowSum(int channel) const {
    return station_->WindowSum(channel);
}

} // namespace Window
