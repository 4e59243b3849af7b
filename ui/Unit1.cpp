// The main window: builds the designed controls and binds their handlers to the plain logic.
#include "Unit1.h"

#include "AlarmDialog.h"
#include "Desktop.h"
#include "JoyInit.h"
#include "Plot.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QIconEngine>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>
#include <QValidator>
#include <cstdio>
#include <cstdlib>

#include "pemla.xpm" // the icon as data: no resource to decompress

// The help file is compiled into the program as a resource.
static void InitResources() {
    // Registers the compiled resource bundle so that the help viewer can open its files under
    // ":/help/". The constructor calls this before any help is shown.
    Q_INIT_RESOURCE(resources);
}

namespace Unit1 {

// Set by the constructor just before Create1 and cleared by the destructor. While it is null,
// TakeApplicationTitle never skips a title and never rewrites window names, and RunHandler's
// message box has no parent.
TForm1* Form1 = nullptr;
// Copies of the row and edit pointers. Create1 fills them and the destructor clears them, so the
// accessors that use them work only between those two calls.
std::array<QLabel*, 4> Panels{};
std::array<QLineEdit*, 4> Edits{};

namespace {

/// The client area below the menu bar: the designed controls and their margins.
constexpr int ClientWidth = 528;
// Together with the menu bar's hinted height, this fixes the window's size in the constructor.
constexpr int ClientHeight = 273;

std::string AppTitle = "Pemla"; // as given, so that a readout compares it without converting
// When set, this receives every error message that RunHandler catches, in place of the critical
// message box.
std::function<void(const QString&)> ErrorSink;
// Handed to the station's log when the form is built, so SetLogClock has effect only if it is
// called before the constructor runs.
History::TClock LogClock;

QString ToQ(std::string_view s) {
    // A string_view need not end in a null character, so the length is passed explicitly rather
    // than relying on a terminator.
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

const QColor ButtonFace(0xF0, 0xF0, 0xF0);

template <typename W>
W* Make(QWidget* parent, const char* name, int left, int top, int width, int height) {
    // The parent takes ownership of the widget, and the geometry is in the parent's coordinates,
    // not the window's.
    auto* w = new W(parent);
    w->setObjectName(QLatin1String(name));
    w->setGeometry(left, top, width, height);
    return w;
}

void SetTag(QObject* o, int tag) {
    // Handlers shared by several controls tell them apart by this integer property.
    o->setProperty("Tag", tag);
}
int TagOf(const QObject* o) {
    // A null object gives -1, which ButtonByTag maps to no button.
    return o ? o->property("Tag").toInt() : -1;
}

void PaintBackground(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::Base, colour);
    p.setColor(QPalette::Window, colour);
    w->setPalette(p);
    // Without auto-fill, the Window colour would not be painted behind a label or frame; Base
    // covers the inside of line edits.
    w->setAutoFillBackground(true);
}

void PaintText(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::Text, colour);
    w->setPalette(p);
}

/// Limits what the user types into an edit to a number of characters. Unlike
/// QLineEdit's maxLength it leaves alone what the program writes with setText:
/// a stored B constant or a temperature of five characters shows whole.
class TTypingLimit final : public QValidator {
public:
    TTypingLimit(int limit, QObject* parent) : QValidator(parent), limit_(limit) {}
    // Only the length is checked, so any character is accepted up to the limit. The row edits get
    // 4 and the B edit gets 5.
    State validate(QString& input, int&) const override {
        return input.size() <= limit_ ? Acceptable : Invalid;
    }

private:
    int limit_;
};

/// The chevron a menu bar shows when its items do not fit, drawn only when
/// someone looks at it.
class TChevronEngine final : public QIconEngine {
public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const QPalette palette = QGuiApplication::palette();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(
            QPen(palette.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                               QPalette::ButtonText),
                 1.5));
        // The drawing area is inset by a quarter of the width on each side and 30% of the height.
        // For a 16×16 rect this gives x from 4 to 12 and y from 4.8 to 11.2.
        const QRectF r = QRectF(rect).adjusted(rect.width() * 0.25, rect.height() * 0.3,
                                               -rect.width() * 0.25, -rect.height() * 0.3);
        const qreal half = r.width() / 2;
        // Two chevrons side by side, each half the inset width. In the 16×16 example, half is 4,
        // the lefts are 4 and 8, and the tips lie at x 7.2 and 11.2.
        for (const qreal left : {r.left(), r.left() + half}) {
            const QPointF tip(left + half * 0.8, r.center().y());
            painter->drawLine(QPointF(left, r.top()), tip);
            painter->drawLine(tip, QPointF(left, r.bottom()));
        }
        painter->restore();
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pixmap(size);
        // Filled transparent first, so only the strokes are opaque when a pixmap of the icon is
        // asked for.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }
    QIconEngine* clone() const override { return new TChevronEngine; }
};

/// The platform's own style, except that a menu bar's overflow chevron is drawn
/// in code. The stock one is a PNG whose loading pulls every image format
/// plugin into the process (about 0.6 MB resident) when the menu bar is made.
class TStyle final : public QProxyStyle {
public:
    QIcon standardIcon(StandardPixmap icon, const QStyleOption* option,
                       const QWidget* widget) const override {
        // The engine is owned by the returned QIcon.
        if (icon == SP_ToolBarHorizontalExtensionButton) return QIcon(new TChevronEngine);
        return QProxyStyle::standardIcon(icon, option, widget);
    }
};

/// The help viewer: the window's help file, shown from the program's resources.
QWidget* MakeHelpViewer(QWidget* owner, const QString& helpFile) {
    auto* dialog = new QDialog(owner);
    dialog->setObjectName(QStringLiteral("HelpViewer"));
    dialog->setWindowTitle(QStringLiteral("Pemla – Ohje"));
    dialog->resize(640, 560);
    auto* browser = new QTextBrowser(dialog);
    browser->setObjectName(QStringLiteral("HelpText"));
    browser->setOpenExternalLinks(false);
    // Any missing file or failed open falls back to a plain-text notice naming the file, rather
    // than an empty viewer.
    QFile file(QStringLiteral(":/help/") + helpFile);
    if (file.open(QIODevice::ReadOnly))
        browser->setHtml(QString::fromUtf8(file.readAll())
                             .replace(QStringLiteral("@ASETUSTIEDOSTO@"),
                                      QString::fromStdString(JoyInit::IniName).toHtmlEscaped()));
    else
        browser->setPlainText(QStringLiteral("Ohjetiedostoa %1 ei löydy.").arg(helpFile));
    auto* layout = new QVBoxLayout(dialog);
    // The browser fills the whole dialog, with no frame around it.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(browser);
    return dialog;
}

} // namespace

QFont DialogFont(int pixelSize, bool bold) {
    QFont font(QStringLiteral("Liberation Sans"));
    // If the named family is not installed, the style hint lets Qt choose some sans-serif font
    // instead.
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

void PrepareApplication() {
    QApplication::setFont(DialogFont(11)); // one font family for everything
    // Must run before the main window is made, so that its menu bar is built with this style. The
    // application takes ownership of the style object.
    QApplication::setStyle(new TStyle);
}

/// Sets the title without sending it yet; false when it was already so.
bool TakeApplicationTitle(std::string_view title) {
    // An unchanged title costs the X server, the window manager and us nothing,
    // and is found without allocating.
    if (Form1 && title == AppTitle) return false;
    // With room for 64 characters reserved, later titles of up to that length are assigned without
    // a new allocation.
    AppTitle.reserve(64);
    AppTitle.assign(title);
    // Only the window names are rewritten here; sending them to the display is left to the caller,
    // as SetApplicationTitle and AfterReadout do.
    if (Form1) Form1->ShowNames();
    return true;
}

void SetApplicationTitle(std::string_view title) {
    // Qt's event loop sends queued X requests only when the display has
    // something to say; a minimized window's new title must not wait for that.
    if (TakeApplicationTitle(title)) Desktop::FlushToDisplay();
}

QString ApplicationTitle() {
    return ToQ(AppTitle);
}

void SetErrorSink(std::function<void(const QString&)> sink) {
    ErrorSink = std::move(sink);
}

// Returns true when the body finishes normally. On any exception it reports the message and
// returns false, and because of noexcept nothing escapes to Qt's event loop.
bool RunHandler(const std::function<void()>& body) noexcept {
    QString message;
    try {
        body();
        return true;
    } catch (const JoyInit::EIniFileException& e) {
        // Settings-file errors also go to standard error with their reason, since the dialog shows
        // only what().
        std::fprintf(stderr, "pemla: %s (%s)\n", e.what(), e.reason().c_str());
        message = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        message = QStringLiteral("Unknown error");
    }
    // Reporting can itself throw, for example from the sink. Standard error is the last resort, so
    // that the noexcept promise holds.
    try {
        if (ErrorSink)
            ErrorSink(message);
        else
            QMessageBox::critical(Form1, QStringLiteral("Pemla"), message);
    } catch (...) {
        std::fprintf(stderr, "pemla: %s\n", message.toLocal8Bit().constData());
    }
    return false;
}

void SetLogClock(History::TClock clock) {
    LogClock = std::move(clock);
}

void TForm1::ShowTrayIcons() {
    // Made once only. Channels switched on or off later do not change which icons this call
    // created.
    if (tray_) return;
    std::array<bool, 4> inUse{};
    for (int i = 0; i < 4; ++i)
        inUse[i] = JoyInit::Kanavat[i].Use;
    tray_ = std::make_unique<Tray::TTrayIcons>(this, windowIcon(), inUse);
}

void TForm1::ShowNames() {
    Desktop::WriteWindowNames(*this, AppTitle);
}

TForm1::TForm1(QWidget* parent) : QMainWindow(parent) {
    InitResources();
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Pemla"));
    setWindowIcon(QIcon(QPixmap(pemla_xpm)));
    setFont(DialogFont(11));
    // The position is set before the window is first shown; the window then starts minimized.
    move(244, 119);

    // The log, the alarm command and the exports: their troubles are said on standard
    // error, and below the rows by AfterLog.
    station_ = std::make_unique<Station::TStation>(Station::TStation::TConfig{
        {History::LogFolder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")), LogClock, {}},
        [this](const Alarms::TChange& change) { Notify(change); },
        JoyInit::IniName});
    // Logging starts in the state saved in the settings, matching the Tallenna loki tick set in
    // BuildMenu.
    station_->Log().SetEnabled(JoyInit::Program.Log);

    auto* client = new QWidget(this);
    client->setFixedSize(ClientWidth, ClientHeight);
    setCentralWidget(client);
    BuildRows(client);
    BuildCalibrationBox(client);
    BuildMenu();
    BuildTimer();
    // Handlers are bound only after every control and the timer exist, because BindHandlers looks
    // each of them up.
    BindHandlers();

    const int menuHeight = menuBar()->sizeHint().height();
    // Both the client area and the menu bar are fixed, so the window cannot be resized.
    setFixedSize(ClientWidth, ClientHeight + menuHeight);
    setWindowState(Qt::WindowMinimized);

    // Form1 is set before Create1, so that a title taken during setup rewrites the window names
    // and an error box has this window as its parent.
    Form1 = this;
    setWindowIconText(ApplicationTitle());
    RunHandler([this] { Create1(); });
    // Started last, after Create1 has prepared sampling, so that the first tick finds everything
    // in place.
    Timer1->start();
}

void TForm1::BuildRows(QWidget* client) {
    Panel1 = Make<QFrame>(client, "Panel1", 16, 16, 321, 241);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);

    auto* heading = Make<QLabel>(Panel1, "StaticText5", 112, 16, 55, 20);
    heading->setText(QStringLiteral("Laskuri"));
    heading->setFont(DialogFont(13, true));
    heading = Make<QLabel>(Panel1, "StaticText6", 176, 16, 92, 20);
    heading->setText(QStringLiteral("Lämpötila °C"));
    heading->setFont(DialogFont(13, true));

    // Rows are 48 pixels apart, and each checkbox sits 12 pixels below its row's top.
    const int rowTop[4] = {40, 88, 136, 184};
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i + 1);
        QCheckBox* box =
            Make<QCheckBox>(Panel1, ("CheckBox" + n).c_str(), 16, rowTop[i] + 12, 89, 17);
        box->setText(QStringLiteral("Kanava %1").arg(i + 1));
        box->setFont(DialogFont(13, true));
        SetTag(box, i);
        CheckBoxes[i] = box;

        QLabel* row = Make<QLabel>(Panel1, ("Kanava" + n).c_str(), 112, rowTop[i], 193, 41);
        row->setFrameStyle(QFrame::Panel | QFrame::Raised);
        // These are placeholder digits until the first readout calls SetPanelCaption.
        row->setText(QStringLiteral(" 000000"));
        row->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        row->setFont(DialogFont(13, true));
        PaintText(row, Qt::red);
        Rows[i] = row;

        // The edit is a child of the row label, so it moves and hides with that row.
        QLineEdit* edit = Make<QLineEdit>(row, ("Temp" + n).c_str(), 64, 4, 49, 33);
        edit->setText(QStringLiteral("000"));
        edit->setFont(DialogFont(24, true));
        edit->setValidator(new TTypingLimit(4, edit));
        // Read-only until the calibration wizard makes it writable through SetEditWritable. Clicks
        // on it are caught by eventFilter.
        edit->setReadOnly(true);
        edit->setTextMargins(0, 0, 0, 0);
        PaintBackground(edit, ButtonFace);
        PaintText(edit, Qt::red);
        SetTag(edit, i);
        edit->installEventFilter(this);
        TempEdits[i] = edit;

        const bool wide = i < 2;
        QPushButton* button =
            Make<QPushButton>(row, ("Button" + n).c_str(), wide ? 134 : 136, 8, wide ? 51 : 49, 25);
        button->setText(QStringLiteral("Viritä"));
        button->setFont(DialogFont(11));
        SetTag(button, i);
        CalButtons[i] = button;
    }
    // Create1 sets every row's visibility from the settings after this.
    Rows[0]->hide();

    // Hidden until AfterLog finds a log or export trouble; AfterLog replaces the text to fit the
    // case.
    LogTrouble = Make<QLabel>(Panel1, "LogTrouble", 8, 225, 305, 14);
    LogTrouble->setText(QStringLiteral("Lokia ei voi tallentaa"));
    LogTrouble->setFont(DialogFont(11));
    LogTrouble->hide();
}

void TForm1::BuildCalibrationBox(QWidget* client) {
    GroupBox1 = Make<QGroupBox>(client, "GroupBox1", 344, 8, 169, 249);
    GroupBox1->setTitle(QStringLiteral("Viritys"));
    GroupBox1->setFont(DialogFont(13, true));
    // The calibration box stays hidden until the wizard calls ShowGroupBox1.
    GroupBox1->hide();
    // The arrow's x stays fixed; PointArrowAt moves it only up and down to face a row.
    Label11 = Make<QLabel>(GroupBox1, "Label11", 5, 48, 16, 29);
    Label11->setText(QStringLiteral("<"));
    Label11->setFont(DialogFont(24, true));
    PaintText(Label11, Qt::red);
    Memo1 = Make<QLabel>(GroupBox1, "Memo1", 32, 32, 121, 121);
    Memo1->setFont(DialogFont(13));
    Memo1->setTextFormat(Qt::PlainText);
    Memo1->setWordWrap(true);
    Memo1->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    GroupBox2 = Make<QGroupBox>(GroupBox1, "GroupBox2", 40, 192, 105, 49);
    GroupBox2->setTitle(QStringLiteral("B-Vakio"));
    GroupBox2->setFont(DialogFont(13));
    GroupBox2->hide();
    BEdit1 = Make<QLineEdit>(GroupBox2, "BEdit1", 16, 21, 41, 24);
    BEdit1->setText(QStringLiteral("0000"));
    BEdit1->setValidator(new TTypingLimit(5, BEdit1));
    BEdit1->setTextMargins(0, 0, 0, 0);
    // BEdit1 is filtered only so that the Exit shortcut overrides it. eventFilter skips click
    // handling for it.
    BEdit1->installEventFilter(this);
    Button5 = Make<QPushButton>(GroupBox2, "Button5", 64, 24, 33, 17);
    Button5->setText(QStringLiteral("OK"));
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
    connect(File1, &QMenu::aboutToShow, this, [this] {
        Autostart1->setChecked(Autostart::Enabled(
            Autostart::EntryPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"))));
    });
    Loki1 = File1->addAction(QStringLiteral("Tallenna loki"));
    Loki1->setObjectName(QStringLiteral("Loki1"));
    Loki1->setCheckable(true);
    // The tick starts from the saved setting; Loki1Click writes it back.
    Loki1->setChecked(JoyInit::Program.Log);
    Exit1 = File1->addAction(QStringLiteral("Exit"));
    Exit1->setObjectName(QStringLiteral("Exit1"));
    Exit1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_X));
    Exit1->setShortcutContext(Qt::WindowShortcut);
    // Adding the action to the window keeps its shortcut active with window context while the menu
    // is closed.
    addAction(Exit1); // the shortcut works while the menu is closed
    auto* openFile = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
    connect(openFile, &QShortcut::activated, this,
            [this] { menuBar()->setActiveAction(File1->menuAction()); });
    Halytykset1 = menuBar()->addAction(QStringLiteral("Hälytykset"));
    Halytykset1->setObjectName(QStringLiteral("Halytykset1"));
    Kayra1 = menuBar()->addAction(QStringLiteral("Käyrä"));
    Kayra1->setObjectName(QStringLiteral("Kayra1"));
    Ohje1 = menuBar()->addAction(QStringLiteral("Ohje"));
    Ohje1->setObjectName(QStringLiteral("Ohje1"));
}

void TForm1::BuildTimer() {
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(100);
    Timer1->setTimerType(Qt::CoarseTimer);
}

void TForm1::BindHandlers() {
    for (QCheckBox* box : CheckBoxes)
        connect(box, &QCheckBox::toggled, this, [this, box] { CheckBoxClick(box); });
    // The user's first change of an edit's text (typing, pasting) counts as a
    // click into it: the readout then leaves what is typed alone.
    for (QLineEdit* edit : TempEdits)
        connect(edit, &QLineEdit::textEdited, this, [this, edit] {
            // Text can only be edited while an edit is writable; the check keeps any edit of a
            // read-only field from reaching the wizard.
            if (!edit->isReadOnly()) wizard_.TypedIntoEdit();
        });
    // Every tag from 0 to TagPeruuta is connected, so each one in that range must name a button in
    // ButtonByTag, which returns null for any other.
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
    connect(Timer1, &QTimer::timeout, this, &TForm1::OnTimer1);
}

TForm1::~TForm1() {
    // The tray icons go first, before the widgets and the station they were made from.
    tray_.reset();
    delete plot_; // before the log it reads; Qt would delete it only after our members
    plot_ = nullptr;
    if (Form1 == this) Form1 = nullptr;
    // The globals must not keep pointing at rows and edits that are about to be deleted with the
    // window.
    Panels = {};
    Edits = {};
}

void TForm1::Create1() {
    wizard_.Selected = -1;
    Measure::PrepareSampling();
    // Copies the four row pointers, so the wizard's accessors can use Panels and Edits from here
    // on.
    Panels = Rows;
    for (int i = 0; i < 4; ++i)
        Panels[i]->setVisible(JoyInit::Kanavat[i].Use);
    Edits = TempEdits;
    // Checking a box runs CheckBoxClick as a user's click does.
    for (int i = 0; i < 4; ++i)
        CheckBoxes[i]->setChecked(JoyInit::Kanavat[i].Use);
    // Editing is cleared last, after the setChecked calls above.
    wizard_.Editing = false;
}

void TForm1::CheckBoxClick(QObject* sender) {
    auto* box = qobject_cast<QCheckBox*>(sender);
    if (!box) return;
    RunHandler([&] {
        // Masking with 3 keeps the index within the four channels. Tags 0 to 3 pass through
        // unchanged.
        const int i = TagOf(box) & 3;
        JoyInit::Kanavat[i].Use = box->isChecked();
        Panels[i]->setVisible(box->isChecked());
        JoyInit::UpdateJoyUse();
        JoyInit::Changed = true;
    });
}

void TForm1::Button1Click(QObject* sender) {
    // The wizard decides from the tag which calibration step the button stands for.
    RunHandler([&] { wizard_.ButtonClick(TagOf(sender), *this); });
}

void TForm1::TempClick(QObject* sender) {
    RunHandler([&] { wizard_.TempClick(TagOf(sender) & 3, *this); });
}

void TForm1::Autostart1Click() {
    // The path is computed outside the error boundary, so that the tick below can always be
    // refreshed.
    const std::string entry =
        Autostart::EntryPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    RunHandler([&] {
        Autostart::Set(entry, QCoreApplication::applicationFilePath().toStdString(),
                       Autostart1->isChecked());
    });
    // Whether Set succeeded or failed, the tick is read back from disk, so it shows the real state
    // of the entry.
    Autostart1->setChecked(Autostart::Enabled(entry));
}

void TForm1::Loki1Click() {
    RunHandler([this] {
        JoyInit::Program.Log = Loki1->isChecked();
        JoyInit::Changed = true;
        station_->Log().SetEnabled(JoyInit::Program.Log);
        // Turning the log off can clear its trouble, so the label is refreshed at once rather than
        // at the next readout.
        AfterLog(); // a trouble of the log turned off goes
    });
}

void TForm1::Kayra1Click() {
    RunHandler([this] {
        // Made on first use and then kept. It reads the station's log, so the destructor deletes
        // it explicitly.
        if (!plot_) plot_ = new Plot::TPlotWindow(this, station_->Log());
        plot_->show();
        plot_->raise();
        plot_->activateWindow();
    });
}

void TForm1::Halytykset1Click() {
    RunHandler([this] {
        if (!AlarmDialog1) AlarmDialog1 = new TAlarmDialog(this);
        // The alarm limits are reloaded each time the dialog opens, so it never shows values left
        // from an earlier, cancelled edit.
        AlarmDialog1->Load(JoyInit::Limits);
        // open() shows the dialog window-modal and returns at once, without running a nested event
        // loop.
        AlarmDialog1->open();
        AlarmDialog1->raise();
        AlarmDialog1->activateWindow();
    });
}

void TForm1::OnExit1() {
    close();
}

void TForm1::Ohje1Click() {
    RunHandler([this] {
        // Built on first use; later calls reuse the same dialog and its loaded text.
        if (!HelpViewer) HelpViewer = MakeHelpViewer(this, HelpFile);
        // The contents every time, wherever the help was left.
        if (auto* text = HelpViewer->findChild<QTextBrowser*>(QStringLiteral("HelpText"))) {
            text->moveCursor(QTextCursor::Start);
            text->verticalScrollBar()->setValue(0);
            text->horizontalScrollBar()->setValue(0);
        }
        HelpViewer->show();
        HelpViewer->raise();
        HelpViewer->activateWindow();
    });
}

[[gnu::hot]] void TForm1::OnTimer1() {
    // Sampling cannot fail; only the readout, every 16th tick, needs the
    // error boundary.
    if (Measure::SampleTick())
        RunHandler([this] {
            // The readout's texts go into the form through SetPanelCaption, SetEditText,
            // SetChannelText and SetTitle. The station, the alarms and the tray then act on them
            // in this order.
            Measure::Readout(*this);
            // Called after Readout has filled the channel texts and the title that the next call
            // shows.
            station_->AfterReadout();
            AfterReadout();
            AfterLog();
        });
}

void TForm1::AfterLog() {
    std::string trouble = station_->Trouble();
    // The label is touched only when the combined trouble text changes, so an unchanged trouble
    // costs nothing on each readout.
    if (trouble != troubleShown_) {
        troubleShown_ = std::move(trouble);
        const bool log = !station_->Log().Trouble().empty();
        // Log trouble alone gives the first text, log and export trouble together the second, and
        // export trouble alone the third.
        LogTrouble->setText(
            log && station_->ExportsTrouble().empty() ? QStringLiteral("Lokia ei voi tallentaa")
            : log ? QStringLiteral("Lokia ei voi tallentaa, lukemia ei voi julkaista")
                  : QStringLiteral("Lukemia ei voi julkaista"));
        LogTrouble->setToolTip(QString::fromStdString(troubleShown_));
        // An empty trouble hides the label, for example once the log is switched off or can be
        // written again.
        LogTrouble->setVisible(!troubleShown_.empty());
    }
    // A hidden or never-opened plot is not refreshed.
    if (plot_ && plot_->isVisible()) plot_->Readout();
}

namespace {

Tray::TLook LookOf(Alarms::TState state) {
    switch (state) {
    case Alarms::TState::Low:
        return Tray::TLook::Low;
    case Alarms::TState::High:
        return Tray::TLook::High;
    case Alarms::TState::Lost:
        return Tray::TLook::Lost;
    // Any state without its own look, including the normal one, is shown as Normal.
    default:
        return Tray::TLook::Normal;
    }
}

} // namespace

void TForm1::AfterReadout() {
    const Alarms::TMonitor& alarms = station_->Alarms();
    // The title keeps the readout's text; the alarms show in the rows, the
    // tray icons and their tooltips.
    const std::string& title = readoutTitle_;
    // Taking the title first lets the window names change before the tray is given the same title
    // in EndReadout.
    const bool titleChanged = TakeApplicationTitle(title);
    for (int i = 0; i < 4; ++i) {
        const Tray::TLook look = LookOf(alarms.State(i));
        // A row is repainted only when its look changes, not on every readout.
        if (look != rowLooks_[i]) {
            rowLooks_[i] = look;
            PaintRow(i);
        }
        const std::string alarm = Alarms::AlarmName(alarms.State(i), alarms.Limit(i));
        // A limit may change during its alarm.
        const QString tip = ToQ(alarm);
        if (Rows[i]->toolTip() != tip) Rows[i]->setToolTip(tip);
        const bool inUse = Measure::Readings[i].kind != Measure::TReading::TKind::Off;
        // Channels that are off get no tray text. Their entries in channelTexts_ are left as they
        // were.
        if (tray_ && inUse) tray_->SetChannelText(i, channelTexts_[i], look, alarm);
    }
    if (tray_) tray_->EndReadout(title);
    if (titleChanged) {
        // A tray icon whose digits changed is painted now, so that its pixels
        // and the new names reach the X server together.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        Desktop::FlushToDisplay();
    }
}

void TForm1::Notify(const Alarms::TChange& change) {
    // The notifier is made at the first alarm change. Its messages appear through the tray and are
    // dropped while there is no tray.
    if (!notifier_)
        notifier_ = std::make_unique<Desktop::TNotifier>(
            [this](const std::string& title, const std::string& text, bool critical) {
                if (tray_) tray_->ShowMessage(ToQ(title), ToQ(text), critical);
            },
            Desktop::NotificationImage(windowIcon()),
            QIcon::hasThemeIcon(QStringLiteral("pemla")) ? "pemla" : "");
    notifier_->Send(change);
}

void TForm1::PaintRow(int i) {
    const Tray::TLook look = rowLooks_[i];
    QLabel* row = Rows[i];
    QLineEdit* edit = TempEdits[i];
    if (look == Tray::TLook::Normal) {
        row->setAutoFillBackground(false);
        // A default palette removes any alarm colour left from before, and then the usual red text
        // is set again.
        row->setPalette(QPalette());
        PaintText(row, Qt::red);
    } else {
        // The alarm's colour behind the digits and the sum, which turn white.
        PaintBackground(row, Tray::AlarmColour(look));
        PaintText(row, Qt::white);
    }
    // A writable edit keeps its white field; SetEditWritable calls PaintRow again once the edit is
    // read-only.
    if (!edit->isReadOnly()) return; // the wizard's white field while typing
    PaintBackground(edit, look == Tray::TLook::Normal ? ButtonFace : Tray::AlarmColour(look));
    PaintText(edit, look == Tray::TLook::Normal ? QColor(Qt::red) : QColor(Qt::white));
}

bool TForm1::Close1() {
    // A failed save is reported and returns false, which makes closeEvent refuse the close, so the
    // user's settings are not lost.
    return RunHandler([] {
        if (JoyInit::Changed) JoyInit::SaveSettings();
    });
}

// Used when the process is asked to stop. Failures go only to standard error, because no dialog
// can be awaited, and the window closes either way. The result tells whether the settings were
// saved.
bool TForm1::CloseForSignal() {
    bool saved = true;
    try {
        if (JoyInit::Changed) JoyInit::SaveSettings();
    } catch (const JoyInit::EIniFileException& e) {
        std::fprintf(stderr, "pemla: %s (%s); the settings were not saved\n", e.what(),
                     e.reason().c_str());
        saved = false;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pemla: the settings were not saved: %s\n", e.what());
        saved = false;
    }
    // Set before close() so that closeEvent neither saves a second time nor refuses.
    closingForSignal_ = true;
    close();
    return saved;
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (closingForSignal_ || Close1()) {
        // The help and plot windows are closed along with the main window.
        if (HelpViewer) HelpViewer->close();
        if (plot_) plot_->close();
        event->accept();
    } else {
        event->ignore();
    }
}

void TForm1::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange) {
        // Becomes true the first time the window is visible without being minimized, and stays so.
        if (!(windowState() & Qt::WindowMinimized) && isVisible()) restoredOnce_ = true;
        ShowNames();
        // Every change of window state rewrites and sends the names straight away, even while the
        // event loop is otherwise idle.
        Desktop::FlushToDisplay();
    }
    QMainWindow::changeEvent(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    // The menu's Ctrl+X wins over an edit's own cut.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (QKeySequence(key->keyCombination()) == Exit1->shortcut()) {
            // An ignored ShortcutOverride lets the window's Exit shortcut fire instead of the
            // edit's cut. Returning true stops the edit from handling the override itself.
            event->ignore();
            return true;
        }
    }
    // An edit's click is a left press and a left release inside it, as with a button.
    if (watched != BEdit1 && (event->type() == QEvent::MouseButtonPress ||
                              event->type() == QEvent::MouseButtonRelease)) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        auto* edit = static_cast<QWidget*>(watched);
        if (mouse->button() == Qt::LeftButton) {
            if (event->type() == QEvent::MouseButtonPress) {
                pressedEdit_ = edit;
            } else {
                const bool click =
                    pressedEdit_ == edit && edit->rect().contains(mouse->position().toPoint());
                pressedEdit_ = nullptr;
                if (click) TempClick(watched);
            }
        }
    }
    // All events still reach the base filter and then the edit, so mouse handling such as
    // selecting text keeps working.
    return QMainWindow::eventFilter(watched, event);
}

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
        // Unknown tags give null, and SetButtonCaption then does nothing.
        return nullptr;
    }
}

void TForm1::SetButtonCaption(int tag, std::string_view caption) {
    if (QPushButton* b = ButtonByTag(tag)) b->setText(ToQ(caption));
}

void TForm1::EnableOtherChannelButtons(int channel, bool enabled) {
    for (int t = 0; t < 4; ++t)
        if (t != channel) ButtonByTag(t)->setEnabled(enabled);
}

void TForm1::ShowMemo(std::string_view text) {
    // Every CR, LF or CR LF pair ends a line.
    QString lines = ToQ(text);
    // Pairs are replaced first. For "a\r\nb" this gives "a\nb", whereas turning each CR into LF
    // first would give "a\n\nb", with an empty line.
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    Memo1->setText(lines);
}

void TForm1::PointArrowAt(int channel) {
    // The row's y is used as it stands, so the row at 88 puts the arrow at 96.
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
    // Read-only edits cannot be typed into, and BindHandlers reports typing to the wizard only
    // from writable ones.
    Edits[channel]->setReadOnly(!writable);
    if (writable) {
        PaintBackground(Edits[channel], Qt::white);
        PaintText(Edits[channel], Qt::red);
    } else {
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
    // Selects from the first character; five covers the longest text the limits allow.
    Edits[channel]->setSelection(0, 5);
}

bool TForm1::EditBeingTyped(int i) const {
    // Editing on its own is not enough: the channel's edit must also be writable for the readout
    // to leave its text alone.
    return !Edits[i]->isReadOnly() && wizard_.Editing;
}

void TForm1::SetPanelCaption(int i, std::string_view text) {
    Panels[i]->setText(ToQ(text));
}

void TForm1::SetEditText(int i, std::string_view text) {
    Edits[i]->setText(ToQ(text));
}

void TForm1::SetChannelText(int i, std::string_view text) {
    // Shown after the readout, with the channel's alarm.
    channelTexts_[i].assign(text);
}

void TForm1::SetTitle(std::string_view text) {
    // Stored only; AfterReadout takes it as the application title.
    readoutTitle_.assign(text);
}

} // namespace Unit1
