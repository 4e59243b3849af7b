// The main window's controls: made, named and laid out as designed, and bound to their handlers.
#include "MainWindow.h"

#include "Desktop.h"
#include "JoyInit.h"
#include "Looks.h"
#include "MainWindowParts.h"
#include "TypingLimit.h"

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <cstdlib>

namespace Window {

using namespace detail;

// Lays out the rows frame with two headings and four channel rows. Row i gets a check box, a panel
// label, a temperature edit and a calibration button, each tagged with i so that handlers and
// ButtonByTag map back to the channel. Object names are a Names prefix plus the 1-based number, so
// i = 2 gives "CheckBox3", "Kanava3", "Temp3" and "Button3".
void TMainWindow::BuildRows(QWidget* client) {
    RowsFrame = Make<QFrame>(client, Names::RowsFrame, 16, 16, 321, 241);
    RowsFrame->setFrameStyle(QFrame::Panel | QFrame::Raised);

    auto* heading = Make<QLabel>(RowsFrame, Names::CounterHeading, 112, 16, 55, 20);
    heading->setText(QStringLiteral("Laskuri"));
    heading->setFont(DialogFont(13, true));
    heading = Make<QLabel>(RowsFrame, Names::TemperatureHeading, 176, 16, 92, 20);
    heading->setText(QStringLiteral("Lämpötila °C"));
    heading->setFont(DialogFont(13, true));

    // Rows are 48 pixels apart. Each check box sits 12 below its row's top so that it lines up
    // with the 41-high panel, e.g. row 3 at 136 puts its box at 148.
    const int rowTop[4] = {40, 88, 136, 184};
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i + 1);
        QCheckBox* box =
            Make<QCheckBox>(RowsFrame, (Names::CheckBoxes + n).c_str(), 16, rowTop[i] + 12, 89, 17);
        box->setText(QStringLiteral("Kanava %1").arg(i + 1));
        box->setFont(DialogFont(13, true));
        SetTag(box, i);
        CheckBoxes[i] = box;

        QLabel* row = Make<QLabel>(RowsFrame, (Names::Rows + n).c_str(), 112, rowTop[i], 193, 41);
        row->setFrameStyle(QFrame::Panel | QFrame::Raised);
        row->setText(QStringLiteral(" 000000"));
        row->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        row->setFont(DialogFont(13, true));
        PaintText(row, Qt::red);
        Rows[i] = row;

        // Wider than designed, and further right: a temperature of four characters ("-120")
        // in the large font, beside a sum of eight digits.
        QLineEdit* edit = Make<QLineEdit>(row, (Names::TempEdits + n).c_str(), 68, 4, 58, 33);
        edit->setText(QStringLiteral("000"));
        edit->setFont(DialogFont(24, true));
        edit->setValidator(new TTypingLimit(4, edit));
        // Read-only until SetEditWritable unlocks it. PaintRow and the textEdited handler both
        // test isReadOnly to tell the wizard's typing from a readout.
        edit->setReadOnly(true);
        edit->setTextMargins(0, 0, 0, 0);
        PaintBackground(edit, ButtonFace);
        PaintText(edit, Qt::red);
        SetTag(edit, i);
        // The edit's events pass through this window's eventFilter before the edit gets them.
        edit->installEventFilter(this);
        TempEdits[i] = edit;

        // The edit and the button are children of the row label, so their coordinates are inside
        // the 193-wide panel. Both button widths end at 185 (134 + 51 and 136 + 49), leaving the
        // same right margin on every row.
        const bool wide = i < 2;
        QPushButton* button = Make<QPushButton>(row, (Names::CalButtons + n).c_str(),
                                                wide ? 134 : 136, 8, wide ? 51 : 49, 25);
        button->setText(QStringLiteral("Viritä"));
        button->setFont(DialogFont(11));
        SetTag(button, i);
        CalButtons[i] = button;
    }
    // The first row's panel starts hidden, and its edit and button go with it as its children;
    // ShowRow shows it again. Its check box is a child of the frame and stays visible.
    Rows[0]->hide();

    // Starts at 225, just below the last row (184 + 41).
    LogTrouble = Make<QLabel>(RowsFrame, Names::LogTrouble, 8, 225, 305, 14);
    LogTrouble->setText(QStringLiteral("Lokia ei voi tallentaa"));
    LogTrouble->setFont(DialogFont(11));
    LogTrouble->hide();
}

// The calibration group sits right of the rows frame, which ends at 337, and stays hidden until
// ShowCalibrationBox. PointArrowAt keeps the arrow's x and sets its y to the chosen row's top plus
// 8.
void TMainWindow::BuildCalibrationBox(QWidget* client) {
    CalibrationBox = Make<QGroupBox>(client, Names::CalibrationBox, 344, 8, 169, 249);
    CalibrationBox->setTitle(QStringLiteral("Viritys"));
    CalibrationBox->setFont(DialogFont(13, true));
    CalibrationBox->hide();
    Arrow = Make<QLabel>(CalibrationBox, Names::Arrow, 5, 48, 16, 29);
    Arrow->setText(QStringLiteral("<"));
    Arrow->setFont(DialogFont(24, true));
    PaintText(Arrow, Qt::red);
    Instructions = Make<QLabel>(CalibrationBox, Names::Instructions, 32, 32, 121, 121);
    Instructions->setFont(DialogFont(13));
    // Plain text, so the wizard's instructions are never read as rich text; ShowInstructions turns
    // every line ending into a newline before setting it.
    Instructions->setTextFormat(Qt::PlainText);
    Instructions->setWordWrap(true);
    Instructions->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    BConstantBox = Make<QGroupBox>(CalibrationBox, Names::BConstantBox, 40, 192, 105, 49);
    BConstantBox->setTitle(QStringLiteral("B-Vakio"));
    BConstantBox->setFont(DialogFont(13));
    BConstantBox->hide();
    BConstantEdit = Make<QLineEdit>(BConstantBox, Names::BConstantEdit, 16, 21, 41, 24);
    BConstantEdit->setText(QStringLiteral("0000"));
    BConstantEdit->setValidator(new TTypingLimit(5, BConstantEdit));
    BConstantEdit->setTextMargins(0, 0, 0, 0);
    BConstantEdit->installEventFilter(this);
    // A child of the B-constant group, so it is shown and hidden with it. Its tag lets ButtonByTag
    // and SetButtonCaption reach it.
    OkButton = Make<QPushButton>(BConstantBox, Names::OkButton, 64, 24, 33, 17);
    OkButton->setText(QStringLiteral("OK"));
    SetTag(OkButton, TagOK);
    // Wider than designed, so that "Peruuta" in the group's bold font has room beside its bevel.
    CancelButton = Make<QPushButton>(CalibrationBox, Names::CancelButton, 16, 160, 66, 25);
    CancelButton->setText(QStringLiteral("Peruuta"));
    SetTag(CancelButton, TagPeruuta);
    // Six pixels right of Cancel (16 + 66 = 82), ending at 154, inside the 169-wide group.
    SkipButton = Make<QPushButton>(CalibrationBox, Names::SkipButton, 88, 160, 66, 25);
    SkipButton->setText(QStringLiteral("Ohita"));
    SetTag(SkipButton, TagOhita);
}

// Builds a File menu holding three actions. The other four actions go straight into the menu bar,
// so they trigger on a click without opening a menu. Every entry gets its object name from Names.
void TMainWindow::BuildMenu() {
    FileMenu = menuBar()->addMenu(QStringLiteral("File"));
    FileMenu->setObjectName(QLatin1String(Names::FileMenu));
    // Its tick shows whether the autostart entry exists, looked at each time
    // the menu opens: the user may have removed it by other means.
    AutostartAction = FileMenu->addAction(QStringLiteral("Käynnistä kirjautuessa"));
    AutostartAction->setObjectName(QLatin1String(Names::AutostartAction));
    AutostartAction->setCheckable(true);
    connect(FileMenu, &QMenu::aboutToShow, this, [this] {
        AutostartAction->setChecked(Autostart::Enabled(
            Autostart::EntryPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"))));
    });
    LogAction = FileMenu->addAction(QStringLiteral("Tallenna loki"));
    LogAction->setObjectName(QLatin1String(Names::LogAction));
    LogAction->setCheckable(true);
    // Ticked once from the loaded settings. Later changes go through LogClick, connected in
    // BindHandlers.
    LogAction->setChecked(JoyInit::Program.Log);
    ExitAction = FileMenu->addAction(QStringLiteral("Exit"));
    ExitAction->setObjectName(QLatin1String(Names::ExitAction));
    ExitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_X));
    // Fires only while the main window is active, not from the program's other windows.
    ExitAction->setShortcutContext(Qt::WindowShortcut);
    addAction(ExitAction); // the shortcut works while the menu is closed
    // Ctrl+F opens the File menu by making its menu action the menu bar's active one.
    auto* openFile = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
    connect(openFile, &QShortcut::activated, this,
            [this] { menuBar()->setActiveAction(FileMenu->menuAction()); });
    AlarmsAction = menuBar()->addAction(QStringLiteral("Hälytykset"));
    AlarmsAction->setObjectName(QLatin1String(Names::AlarmsAction));
    SensorsAction = menuBar()->addAction(QStringLiteral("Anturit"));
    SensorsAction->setObjectName(QLatin1String(Names::SensorsAction));
    PlotAction = menuBar()->addAction(QStringLiteral("Käyrä"));
    PlotAction->setObjectName(QLatin1String(Names::PlotAction));
    HelpAction = menuBar()->addAction(QStringLiteral("Ohje"));
    HelpAction->setObjectName(QLatin1String(Names::HelpAction));
}

// Connects the pointers filled by BuildRows, BuildCalibrationBox and BuildMenu, so it has to run
// after all three.
void TMainWindow::BindHandlers() {
    for (QCheckBox* box : CheckBoxes)
        connect(box, &QCheckBox::toggled, this, [this, box] { CheckBoxClick(box); });
    // The user's first change of an edit's text (typing, pasting) counts as a
    // click into it: the readout then leaves what is typed alone.
    for (QLineEdit* edit : TempEdits)
        connect(edit, &QLineEdit::textEdited, this, [this, edit] {
            // textEdited fires only on the user's changes, never on setText, so the readout's
            // SetEditText does not count as typing.
            if (!edit->isReadOnly()) wizard_.TypedIntoEdit();
        });
    for (int i = 0; i < 4; ++i)
        connect(CalButtons[i], &QPushButton::clicked, this, [this, i] { CalibrateClick(i); });
    connect(OkButton, &QPushButton::clicked, this, &TMainWindow::OkClick);
    connect(SkipButton, &QPushButton::clicked, this, &TMainWindow::SkipClick);
    connect(CancelButton, &QPushButton::clicked, this, &TMainWindow::CancelClick);
    connect(AutostartAction, &QAction::triggered, this, &TMainWindow::AutostartClick);
    connect(LogAction, &QAction::triggered, this, &TMainWindow::LogClick);
    connect(AlarmsAction, &QAction::triggered, this, &TMainWindow::AlarmsClick);
    connect(ExitAction, &QAction::triggered, this, &TMainWindow::ExitClick);
    connect(SensorsAction, &QAction::triggered, this, &TMainWindow::SensorsClick);
    connect(PlotAction, &QAction::triggered, this, &TMainWindow::PlotClick);
    connect(HelpAction, &QAction::triggered, this, &TMainWindow::HelpClick);
}

// Tags 0 to 3 give that channel's calibration button. Any other unknown tag, such as the -1 TagOf
// gives for null, yields nullptr, which SetButtonCaption checks for. EnableOtherChannelButtons
// passes only 0 to 3.
QPushButton* TMainWindow::ButtonByTag(int tag) const {
    switch (tag) {
    case 0:
    case 1:
    case 2:
    case 3:
        return CalButtons[tag];
    case TagOK:
        return OkButton;
    case TagOhita:
        return SkipButton;
    case TagPeruuta:
        return CancelButton;
    default:
        return nullptr;
    }
}

} // namespace Window
