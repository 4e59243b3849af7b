// The main window's controls: made, named and laid out as designed, and bound to their handlers.
#include "Unit1.h"

#include "Desktop.h"
#include "JoyInit.h"
#include "Looks.h"
#include "TypingLimit.h"
#include "Unit1Parts.h"

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <cstdlib>

namespace Unit1 {

using namespace detail;

// Builds Panel1 with two headings and, for each channel i from 0 to 3, a check box, a raised row
// label, a read-only temperature edit and a "Viritä" button inside that label. Each of these is
// tagged i, so a handler can find its channel with TagOf.
void TForm1::BuildRows(QWidget* client) {
    Panel1 = Make<QFrame>(client, "Panel1", 16, 16, 321, 241);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);

    auto* heading = Make<QLabel>(Panel1, "StaticText5", 112, 16, 55, 20);
    heading->setText(QStringLiteral("Laskuri"));
    heading->setFont(DialogFont(13, true));
    heading = Make<QLabel>(Panel1, "StaticText6", 176, 16, 92, 20);
    heading->setText(QStringLiteral("Lämpötila °C"));
    heading->setFont(DialogFont(13, true));

    // Rows are 48 px apart, starting at 40. Each check box sits 12 px below its row's top: channel
    // 3's row is at 184, so its box is at 196.
    const int rowTop[4] = {40, 88, 136, 184};
    for (int i = 0; i < 4; ++i) {
        // n is 1-based, so channel 0's controls are named CheckBox1, Kanava1, Temp1 and Button1.
        const std::string n = std::to_string(i + 1);
        QCheckBox* box =
            Make<QCheckBox>(Panel1, ("CheckBox" + n).c_str(), 16, rowTop[i] + 12, 89, 17);
        box->setText(QStringLiteral("Kanava %1").arg(i + 1));
        box->setFont(DialogFont(13, true));
        SetTag(box, i);
        CheckBoxes[i] = box;

        QLabel* row = Make<QLabel>(Panel1, ("Kanava" + n).c_str(), 112, rowTop[i], 193, 41);
        row->setFrameStyle(QFrame::Panel | QFrame::Raised);
        row->setText(QStringLiteral(" 000000"));
        row->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        row->setFont(DialogFont(13, true));
        PaintText(row, Qt::red);
        Rows[i] = row;

        // The edit is a child of the row label, so x 64 and y 4 are measured inside the row rather
        // than inside Panel1.
        QLineEdit* edit = Make<QLineEdit>(row, ("Temp" + n).c_str(), 64, 4, 49, 33);
        edit->setText(QStringLiteral("000"));
        edit->setFont(DialogFont(24, true));
        // The validator limits only what the user types, to 4 characters. The edit stays read-only
        // until it is made writable, and text set by the program is not cut.
        edit->setValidator(new TTypingLimit(4, edit));
        edit->setReadOnly(true);
        edit->setTextMargins(0, 0, 0, 0);
        PaintBackground(edit, ButtonFace);
        PaintText(edit, Qt::red);
        SetTag(edit, i);
        // With this filter, this window's eventFilter sees the edit's events before the edit does.
        edit->installEventFilter(this);
        TempEdits[i] = edit;

        // Both widths end at the same right edge: 134 + 51 = 185 for channels 0 and 1, and 136 +
        // 49 = 185 for channels 2 and 3.
        const bool wide = i < 2;
        QPushButton* button =
            Make<QPushButton>(row, ("Button" + n).c_str(), wide ? 134 : 136, 8, wide ? 51 : 49, 25);
        button->setText(QStringLiteral("Viritä"));
        button->setFont(DialogFont(11));
        SetTag(button, i);
        CalButtons[i] = button;
    }
    // Only the first channel's row is hidden here. The other rows appear with Panel1 when it is
    // shown.
    Rows[0]->hide();

    LogTrouble = Make<QLabel>(Panel1, "LogTrouble", 8, 225, 305, 14);
    LogTrouble->setText(QStringLiteral("Lokia ei voi tallentaa"));
    LogTrouble->setFont(DialogFont(11));
    LogTrouble->hide();
}

// Builds the calibration box, which starts hidden. It holds the "<" arrow, the instruction memo,
// the "Ohita" and "Peruuta" buttons, and the B constant box. The B constant box is a child of
// GroupBox1 and is hidden on its own, so it shows only while both boxes are shown.
void TForm1::BuildCalibrationBox(QWidget* client) {
    GroupBox1 = Make<QGroupBox>(client, "GroupBox1", 344, 8, 169, 249);
    GroupBox1->setTitle(QStringLiteral("Viritys"));
    GroupBox1->setFont(DialogFont(13, true));
    GroupBox1->hide();
    Label11 = Make<QLabel>(GroupBox1, "Label11", 5, 48, 16, 29);
    Label11->setText(QStringLiteral("<"));
    Label11->setFont(DialogFont(24, true));
    PaintText(Label11, Qt::red);
    Memo1 = Make<QLabel>(GroupBox1, "Memo1", 32, 32, 121, 121);
    Memo1->setFont(DialogFont(13));
    // Plain text means the instructions are shown exactly as given, never read as markup.
    Memo1->setTextFormat(Qt::PlainText);
    Memo1->setWordWrap(true);
    Memo1->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    GroupBox2 = Make<QGroupBox>(GroupBox1, "GroupBox2", 40, 192, 105, 49);
    GroupBox2->setTitle(QStringLiteral("B-Vakio"));
    GroupBox2->setFont(DialogFont(13));
    GroupBox2->hide();
    BEdit1 = Make<QLineEdit>(GroupBox2, "BEdit1", 16, 21, 41, 24);
    BEdit1->setText(QStringLiteral("0000"));
    // Typing is limited to 5 characters, so a five-digit B constant fits. The program's "0000" is
    // not affected by the limit.
    BEdit1->setValidator(new TTypingLimit(5, BEdit1));
    BEdit1->setTextMargins(0, 0, 0, 0);
    BEdit1->installEventFilter(this);
    Button5 = Make<QPushButton>(GroupBox2, "Button5", 64, 24, 33, 17);
    Button5->setText(QStringLiteral("OK"));
    // The tags TagOK, TagOhita and TagPeruuta let ButtonByTag and the binding loop reach these
    // three buttons the same way as the channel buttons.
    SetTag(Button5, TagOK);
    Button7 = Make<QPushButton>(GroupBox1, "Button7", 40, 160, 51, 25);
    Button7->setText(QStringLiteral("Peruuta"));
    SetTag(Button7, TagPeruuta);
    Button6 = Make<QPushButton>(GroupBox1, "Button6", 96, 160, 51, 25);
    Button6->setText(QStringLiteral("Ohita"));
    SetTag(Button6, TagOhita);
}

void TForm1::BuildMenu() {
    File1 = menuBar()->addMenu(QStringLiteral("File"));
    File1->setObjectName(QStringLiteral("File1"));
    // Its tick shows whether the autostart entry exists, looked at each time
    // the menu opens: the user may have removed it by other means.
    Autostart1 = File1->addAction(QStringLiteral("Käynnistä kirjautuessa"));
    Autostart1->setObjectName(QStringLiteral("Autostart1"));
    Autostart1->setCheckable(true);
    // The tick is refreshed from the entry's path under XDG_CONFIG_HOME or HOME each time the menu
    // opens, as described above.
    connect(File1, &QMenu::aboutToShow, this, [this] {
        Autostart1->setChecked(Autostart::Enabled(
            Autostart::EntryPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"))));
    });
    Loki1 = File1->addAction(QStringLiteral("Tallenna loki"));
    Loki1->setObjectName(QStringLiteral("Loki1"));
    Loki1->setCheckable(true);
    // The tick starts from JoyInit::Program.Log as it stands when the menu is built.
    Loki1->setChecked(JoyInit::Program.Log);
    Exit1 = File1->addAction(QStringLiteral("Exit"));
    Exit1->setObjectName(QStringLiteral("Exit1"));
    Exit1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_X));
    Exit1->setShortcutContext(Qt::WindowShortcut);
    addAction(Exit1); // the shortcut works while the menu is closed
    auto* openFile = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
    // Ctrl+F opens the File menu by making its action the menu bar's active one.
    connect(openFile, &QShortcut::activated, this,
            [this] { menuBar()->setActiveAction(File1->menuAction()); });
    // These three entries are added straight to the menu bar, so a click on one triggers its
    // handler with no submenu.
    Halytykset1 = menuBar()->addAction(QStringLiteral("Hälytykset"));
    Halytykset1->setObjectName(QStringLiteral("Halytykset1"));
    Kayra1 = menuBar()->addAction(QStringLiteral("Käyrä"));
    Kayra1->setObjectName(QStringLiteral("Kayra1"));
    Ohje1 = menuBar()->addAction(QStringLiteral("Ohje"));
    Ohje1->setObjectName(QStringLiteral("Ohje1"));
}

// Connects every control to its handler. It must run after the controls are built, because it
// reads the pointers stored by the builders.
void TForm1::BindHandlers() {
    for (QCheckBox* box : CheckBoxes)
        connect(box, &QCheckBox::toggled, this, [this, box] { CheckBoxClick(box); });
    // The user's first change of an edit's text (typing, pasting) counts as a
    // click into it: the readout then leaves what is typed alone.
    for (QLineEdit* edit : TempEdits)
        connect(edit, &QLineEdit::textEdited, this, [this, edit] {
            if (!edit->isReadOnly()) wizard_.TypedIntoEdit();
        });
    // Tags 0 to 6 cover the four "Viritä" buttons, then OK, Ohita and Peruuta. Every click goes to
    // Button1Click, which receives the button pressed.
    for (int tag = 0; tag <= TagPeruuta; ++tag) {
        QPushButton* b = ButtonByTag(tag);
        connect(b, &QPushButton::clicked, this, [this, b] { Button1Click(b); });
    }
    connect(Autostart1, &QAction::triggered, this, &TForm1::Autostart1Click);
    connect(Loki1, &QAction::triggered, this, &TForm1::Loki1Click);
    connect(Halytykset1, &QAction::triggered, this, &TForm1::Halytykset1Click);
    connect(Exit1, &QAction::triggered, this, &TForm1::OnExit1);
    connect(Kayra1, &QAction::triggered, this, &TForm1::Kayra1Click);
    connect(Ohje1, &QAction::triggered, this, &TForm1::Ohje1Click);
}

// Maps a tag to its button, or to nullptr for any tag outside 0 to 6, such as the -1 that TagOf
// returns for null.
QPushButton* TForm1::ButtonByTag(int tag) const {
    switch (tag) {
    case 0:
    case 1:
    case 2:
    case 3:
        return CalButtons[tag];
    case TagOK:
        return Button5;
    case TagOhita:
        return Button6;
    case TagPeruuta:
        return Button7;
    default:
        return nullptr;
    }
}

} // namespace Unit1
