// The main window as the wizard and the readout see it: their views' calls, and each row's looks.
#include "Unit1.h"

#include "Desktop.h"
#include "Looks.h"
#include "Unit1Parts.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace Unit1 {

using namespace detail;

// Paints row i for its look in rowLooks_. Normal restores the default palette, with no filled
// background and red text. Any alarm look fills the alarm colour behind white text.
void TForm1::PaintRow(int i) {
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
    // A writable edit keeps the white look given by SetEditWritable; only a read-only edit follows
    // the row's colours.
    if (!edit->isReadOnly()) return; // the wizard's white field while typing
    PaintBackground(edit, look == Tray::TLook::Normal ? ButtonFace : Tray::AlarmColour(look));
    PaintText(edit, look == Tray::TLook::Normal ? QColor(Qt::red) : QColor(Qt::white));
}

void TForm1::SetButtonCaption(int tag, std::string_view caption) {
    if (QPushButton* b = ButtonByTag(tag)) b->setText(ToQ(caption));
}

void TForm1::EnableOtherChannelButtons(int channel, bool enabled) {
    // The four channel tags always map to a button, so this never receives nullptr.
    for (int t = 0; t < 4; ++t)
        if (t != channel) ButtonByTag(t)->setEnabled(enabled);
}

void TForm1::ShowMemo(std::string_view text) {
    // Every CR, LF or CR LF pair ends a line.
    QString lines = ToQ(text);
    // CR LF is replaced first. Otherwise "a\r\nb" would become "a\n\nb", an extra blank line,
    // instead of "a\nb".
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    Memo1->setText(lines);
}

void TForm1::PointArrowAt(int channel) {
    // The arrow keeps its x and moves to 8 px below the top of the channel's panel.
    Label11->move(Label11->x(), Panels[channel]->y() + 8);
}

void TForm1::ShowGroupBox1(bool visible) {
    GroupBox1->setVisible(visible);
}
void TForm1::ShowGroupBox2(bool visible) {
    GroupBox2->setVisible(visible);
}
void TForm1::ShowPanel(int channel, bool visible) {
    Panels[channel]->setVisible(visible);
}
void TForm1::ShowEdit(int channel, bool visible) {
    Edits[channel]->setVisible(visible);
}

void TForm1::SetEditWritable(int channel, bool writable) {
    Edits[channel]->setReadOnly(!writable);
    if (writable) {
        PaintBackground(Edits[channel], Qt::white);
        PaintText(Edits[channel], Qt::red);
    } else {
        // Going back to read-only repaints the row, so the edit takes the colours of its current
        // look.
        PaintRow(channel);
    }
}

std::string TForm1::EditText(int channel) const {
    return Edits[channel]->text().toStdString();
}
std::string TForm1::BEditText() const {
    return BEdit1->text().toStdString();
}
void TForm1::SetBEditText(std::string_view text) {
    BEdit1->setText(ToQ(text));
}
void TForm1::SelectEditText(int channel) {
    Edits[channel]->setSelection(0, 5);
}

// This is true only while the edit is writable and the wizard's Editing flag is set by TempClick
// or TypedIntoEdit.
bool TForm1::EditBeingTyped(int i) const {
    return !Edits[i]->isReadOnly() && wizard_.Editing;
}

void TForm1::SetPanelCaption(int i, std::string_view text) {
    Panels[i]->setText(ToQ(text));
}

void TForm1::SetEditText(int i, std::string_view text) {
    Edits[i]->setText(ToQ(text));
}

std::optional<std::int32_t> TForm1::WindowSum(int channel) const {
    return station_->WindowSum(channel);
}

} // namespace Unit1
