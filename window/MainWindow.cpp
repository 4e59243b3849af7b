// The main window: builds the designed controls and binds their handlers to the plain logic.
#include "MainWindow.h"

#include "AlarmDialog.h"
#include "Desktop.h"
#include "HelpViewer.h"
#include "JoyInit.h"
#include "Looks.h"
#include "MainWindowParts.h"
#include "Plot.h"
#include "SensorDialog.h"
#include "Text.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QThread>
#include <cstdio>
#include <cstdlib>

#include "pemla.xpm" // the icon as data: no resource to decompress

// The help file is compiled into the program as a resource.
static void InitResources() {
    Q_INIT_RESOURCE(resources);
}

namespace Window {

using namespace detail;
using sys::Say;

namespace {

TMainWindow* Current = nullptr; ///< the main window, once created

/// The client area below the menu bar: the designed controls and their margins.
constexpr int ClientWidth = 528;
constexpr int ClientHeight = 273;

std::string AppTitle = "Pemla"; // as given, so that a readout compares it without converting
History::TClock LogClock;

/// The channel table as the plot draws it.
Plot::TPlotChannels PlotChannels() {
    Plot::TPlotChannels channels;
    for (int i = 0; i < 4; ++i)
        channels.inUse[i] = JoyInit::Kanavat[i].Use;
    channels.limits = JoyInit::Limits;
    return channels;
}

} // namespace

/// Sets the title without sending it yet; false when it was already so.
bool TakeApplicationTitle(std::string_view title) {
    // An unchanged title costs the X server, the window manager and us nothing,
    // and is found without allocating.
    if (Current && title == AppTitle) return false;
    AppTitle.reserve(64);
    AppTitle.assign(title);
    if (Current) Current->ShowNames();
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

void SetLogClock(History::TClock clock) {
    LogClock = std::move(clock);
}

void TMainWindow::ShowTrayIcons() {
    if (tray_) return;
    std::array<bool, 4> inUse{};
    for (int i = 0; i < 4; ++i)
        inUse[i] = JoyInit::Kanavat[i].Use;
    tray_ = std::make_unique<Tray::TTrayIcons>(this, windowIcon(), inUse);
    // With the tray, while the bus is surely not held up by one of its items.
    MakeNotifier();
}

void TMainWindow::MakeNotifier() {
    if (notifier_) return;
    notifier_ = std::make_unique<Desktop::TNotifier>(
        [this](const std::string& title, const std::string& text, bool critical) {
            if (tray_) tray_->ShowMessage(ToQ(title), ToQ(text), critical);
        },
        [this] {
            return Desktop::TNotifier::TLooks{Desktop::NotificationImage(windowIcon()),
                                              QIcon::hasThemeIcon(QStringLiteral("pemla")) ? "pemla"
                                                                                           : ""};
        });
}

void TMainWindow::ShowNames() {
    Desktop::WriteWindowNames(*this, AppTitle);
}

TMainWindow::TMainWindow(QWidget* parent) : QMainWindow(parent) {
    InitResources();
    setObjectName(QLatin1String(Names::Window));
    setWindowTitle(QStringLiteral("Pemla"));
    // Every window of the program: the plot, the help and the dialogs show it too.
    QApplication::setWindowIcon(QIcon(QPixmap(pemla_xpm)));
    setFont(DialogFont(11));
    move(244, 119);

    // The tick, the readouts, the log, the alarm command and the exports: their troubles
    // are said on standard error, and below the rows by AfterLog. A report made on the
    // station's own thread comes over to this one queued; the station never waits for it.
    station_ = std::make_unique<Station::TStation>(Station::TStation::TConfig{
        {History::LogFolder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")), LogClock, {}},
        JoyInit::IniName,
        Station::CurrentSettings(),
        [this](const Station::TReport& report) {
            if (QThread::currentThread() == thread())
                ShowReport(report);
            else
                TakeReport(report);
        }});

    auto* client = new QWidget(this);
    client->setFixedSize(ClientWidth, ClientHeight);
    setCentralWidget(client);
    BuildRows(client);
    BuildCalibrationBox(client);
    BuildMenu();
    BindHandlers();

    const int menuHeight = menuBar()->sizeHint().height();
    setFixedSize(ClientWidth, ClientHeight + menuHeight);
    setWindowState(Qt::WindowMinimized);

    Current = this;
    SetErrorOwner(this);
    setWindowIconText(ApplicationTitle());
    RunHandler([this] { ShowChannels(); });
}

void TMainWindow::StartMeasuring() {
    if (!stationThread_) stationThread_ = std::make_unique<Station::TStationThread>(*station_);
}

void TMainWindow::PushSettings() {
    station_->Apply(Station::CurrentSettings());
}

TMainWindow::~TMainWindow() {
    stationThread_.reset(); // no report comes after this
    tray_.reset();
    delete plot_; // before the log it reads; Qt would delete it only after our members
    plot_ = nullptr;
    if (Current == this) {
        Current = nullptr;
        SetErrorOwner(nullptr);
    }
}

void TMainWindow::ShowChannels() {
    wizard_.Selected = -1;
    Measure::PrepareSampling();
    for (int i = 0; i < 4; ++i)
        Rows[i]->setVisible(JoyInit::Kanavat[i].Use);
    // Checking a box runs CheckBoxClick as a user's click does.
    for (int i = 0; i < 4; ++i)
        CheckBoxes[i]->setChecked(JoyInit::Kanavat[i].Use);
    EnableOtherChannelButtons(-1, true);
    wizard_.Editing = false;
}

void TMainWindow::CheckBoxClick(QObject* sender) {
    auto* box = qobject_cast<QCheckBox*>(sender);
    if (!box) return;
    RunHandler([&] {
        const int i = TagOf(box) & 3;
        JoyInit::Kanavat[i].Use = box->isChecked();
        Rows[i]->setVisible(box->isChecked());
        JoyInit::UpdateJoyUse();
        JoyInit::Changed = true;
        PushSettings();
        if (plot_) plot_->SetChannels(PlotChannels());
    });
}

void TMainWindow::CalibrateClick(int channel) {
    // A calibration step that commits changes the table; one that fails changes nothing.
    RunHandler([&] { wizard_.ButtonClick(channel, *this); });
    PushSettings();
}

void TMainWindow::OkClick() {
    RunHandler([&] { wizard_.ButtonClick(TagOK, *this); });
    PushSettings();
}

void TMainWindow::SkipClick() {
    RunHandler([&] { wizard_.ButtonClick(TagOhita, *this); });
    PushSettings();
}

void TMainWindow::CancelClick() {
    RunHandler([&] { wizard_.ButtonClick(TagPeruuta, *this); });
    PushSettings();
}

void TMainWindow::TempClick(QObject* sender) {
    RunHandler([&] { wizard_.TempClick(TagOf(sender) & 3, *this); });
}

void TMainWindow::AutostartClick() {
    const std::string entry =
        Autostart::EntryPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    RunHandler([&] {
        Autostart::Set(entry, QCoreApplication::applicationFilePath().toStdString(),
                       AutostartAction->isChecked());
    });
    AutostartAction->setChecked(Autostart::Enabled(entry));
}

void TMainWindow::LogClick() {
    RunHandler([this] {
        JoyInit::Program.Log = LogAction->isChecked();
        JoyInit::Changed = true;
        PushSettings(); // a trouble of the log turned off goes at the next readout
    });
}

void TMainWindow::PlotClick() {
    RunHandler([this] {
        if (!plot_) {
            plot_ = new Plot::TPlotWindow(this, station_->Log(), PlotChannels());
            PlaceOnScreen(plot_, this);
        }
        plot_->SetChannels(PlotChannels());
        everyReport_.store(true, std::memory_order_relaxed);
        plot_->show();
        plot_->raise();
        plot_->activateWindow();
    });
}

void TMainWindow::AlarmsClick() {
    RunHandler([this] {
        if (!AlarmsDialog) {
            AlarmsDialog = new TAlarmDialog(this);
            // New limits show in the open plot at once.
            connect(AlarmsDialog, &QDialog::accepted, this, [this] {
                PushSettings();
                if (plot_) plot_->SetChannels(PlotChannels());
            });
        }
        AlarmsDialog->Load(JoyInit::Limits);
        AlarmsDialog->open();
        AlarmsDialog->raise();
        AlarmsDialog->activateWindow();
    });
}

void TMainWindow::SensorsClick() {
    RunHandler([this] {
        if (!SensorsDialog) {
            SensorsDialog = new TSensorDialog(this, Sensors::SysfsRoot());
            connect(SensorsDialog, &QDialog::accepted, this, [this] { SourcesChanged(); });
        }
        SensorsDialog->Load(JoyInit::Sources);
        SensorsDialog->open();
        SensorsDialog->raise();
        SensorsDialog->activateWindow();
    });
}

void TMainWindow::SourcesChanged() {
    RunHandler([this] {
        PushSettings();
        // A channel being calibrated that now reads a sensor has nothing left to calibrate.
        if (wizard_.Selected >= 0 && ReadsSensor(wizard_.Selected))
            wizard_.ButtonClick(TagPeruuta, *this);
        if (wizard_.Selected < 0) EnableOtherChannelButtons(-1, true);
        if (plot_) plot_->SetChannels(PlotChannels());
    });
}

void TMainWindow::ExitClick() {
    close();
}

void TMainWindow::HelpClick() {
    RunHandler([this] {
        if (!HelpWindow) HelpWindow = MakeHelpViewer(this, HelpFile);
        ShowHelpContents(HelpWindow); // every time, wherever the help was left
        HelpWindow->show();
        HelpWindow->raise();
        HelpWindow->activateWindow();
    });
}

void TMainWindow::TakeReport(const Station::TReport& report) {
    bool post = false;
    {
        const std::lock_guard lock(takenMutex_);
        // Steady temperatures with the window minimized: the view sleeps through the readout.
        if (!everyReport_.load(std::memory_order_relaxed) && handed_ &&
            Station::ShowsNothingNew(*handed_, report))
            return;
        if (handed_)
            *handed_ = report;
        else
            handed_ = report;
        if (taken_)
            *taken_ = report; // the texts are in place: no allocation while no trouble
        else
            taken_ = report;
        // A bound, for an X server stuck for days: each channel's latest changes stay.
        if (takenChanges_.size() + static_cast<std::size_t>(report.changes.count) > 64)
            takenChanges_.erase(takenChanges_.begin(), takenChanges_.begin() + 32);
        takenChanges_.insert(takenChanges_.end(), report.changes.begin(), report.changes.end());
        post = !takenPosted_;
        takenPosted_ = true;
    }
    if (post) QMetaObject::invokeMethod(this, &TMainWindow::ShowTakenReport, Qt::QueuedConnection);
}

void TMainWindow::ShowTakenReport() {
    std::optional<Station::TReport> report;
    std::vector<Alarms::TChange> changes;
    {
        const std::lock_guard lock(takenMutex_);
        report.swap(taken_);
        changes.swap(takenChanges_);
        takenPosted_ = false;
    }
    if (report) ShowReport(*report, &changes);
}

void TMainWindow::ShowReport(const Station::TReport& report) {
    ShowReport(report, nullptr);
}

void TMainWindow::ShowReport(const Station::TReport& report,
                             const std::vector<Alarms::TChange>* changes) {
    RunHandler([&] {
        Measure::ShowRows(report.readout, *this);
        if (changes)
            for (const Alarms::TChange& change : *changes)
                Notify(change);
        else
            for (const Alarms::TChange& change : report.changes)
                Notify(change);
        AfterReadout(report);
        AfterLog(report);
    });
}

void TMainWindow::AfterLog(const Station::TReport& report) {
    // Each trouble's short text in the line below the rows, its whole text in the tooltip.
    const std::pair<const std::string*, const char*> troubles[] = {
        {&report.logTrouble, "lokia ei voi tallentaa"},
        {&report.exportsTrouble, "lukemia ei voi julkaista"},
        {&report.sensorsTrouble, "anturia ei voi lukea"},
    };
    std::string trouble; // without a trouble, nothing is allocated
    for (const auto& [text, brief] : troubles)
        if (!text->empty()) trouble += (trouble.empty() ? "" : "\n") + *text;
    if (trouble != troubleShown_) {
        troubleShown_ = std::move(trouble);
        QString line;
        for (const auto& [text, brief] : troubles)
            if (!text->empty())
                line +=
                    (line.isEmpty() ? QString() : QStringLiteral(", ")) + QString::fromUtf8(brief);
        if (!line.isEmpty()) line[0] = line[0].toUpper();
        LogTrouble->setText(line);
        LogTrouble->setToolTip(QString::fromStdString(troubleShown_));
        LogTrouble->setVisible(!troubleShown_.empty());
    }
    if (plot_ && plot_->isVisible()) {
        plot_->SetChannels(PlotChannels());
        plot_->Readout();
    }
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
    default:
        return Tray::TLook::Normal;
    }
}

} // namespace

void TMainWindow::AfterReadout(const Station::TReport& report) {
    // The title keeps the readout's text; the alarms show in the rows, the
    // tray icons and their tooltips.
    const std::string_view title = report.readout.title;
    const bool titleChanged = TakeApplicationTitle(title);
    for (int i = 0; i < 4; ++i) {
        const Tray::TLook look = LookOf(report.states[i]);
        if (look != rowLooks_[i]) {
            rowLooks_[i] = look;
            PaintRow(i);
        }
        const std::string alarm = Alarms::AlarmName(report.states[i], report.alarmLimits[i]);
        // A limit may change during its alarm.
        const QString tip = ToQ(alarm);
        if (Rows[i]->toolTip() != tip) Rows[i]->setToolTip(tip);
        const Measure::TReading& reading = report.readout.channels[i];
        if (tray_ && reading.kind != Measure::TReading::TKind::Off)
            tray_->SetChannelText(i, reading.text, look, alarm);
    }
    if (tray_) tray_->EndReadout(title);
    bool anyAlarm = false;
    for (int i = 0; i < 4; ++i)
        anyAlarm = anyAlarm || Alarms::IsAlarm(report.states[i]);
    if (urgency_.Readout(anyAlarm)) Desktop::SetUrgent(*this, urgency_.Urgent());
    if (titleChanged) {
        // A tray icon whose digits changed is painted now, so that its pixels
        // and the new names reach the X server together.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        Desktop::FlushToDisplay();
    }
}

void TMainWindow::Notify(const Alarms::TChange& change) {
    if (change.Entered()) urgency_.AlarmEntered();
    MakeNotifier();
    notifier_->Send(change);
}

bool TMainWindow::SaveForClose() {
    const bool saved = RunHandler([] {
        if (JoyInit::Changed) JoyInit::SaveSettings();
    });
    // The change stays marked, so the next close tries again; that close ends the window
    // even when it fails too, so that a disk that stays full never keeps Pemla open.
    if (saved) return true;
    settingsLost_ = closeSaveFailed_;
    closeSaveFailed_ = true;
    return settingsLost_;
}

bool TMainWindow::CloseForSignal() {
    bool saved = true;
    try {
        if (JoyInit::Changed) JoyInit::SaveSettings();
    } catch (const JoyInit::EIniFileException& e) {
        Say(std::string(e.what()) + " (" + e.reason() + "); the settings were not saved");
        saved = false;
    } catch (const std::exception& e) {
        Say(std::string("the settings were not saved: ") + e.what());
        saved = false;
    }
    closingForSignal_ = true;
    close();
    return saved;
}

void TMainWindow::closeEvent(QCloseEvent* event) {
    if (closingForSignal_ || SaveForClose()) {
        if (HelpWindow) HelpWindow->close();
        if (plot_) plot_->close();
        event->accept();
    } else {
        event->ignore();
    }
}

void TMainWindow::changeEvent(QEvent* event) {
    // The user has looked: the task bar need not call any more.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && urgency_.Activated())
        Desktop::SetUrgent(*this, false);
    if (event->type() == QEvent::WindowStateChange || event->type() == QEvent::ActivationChange) {
        if (!(windowState() & Qt::WindowMinimized) && isVisible()) {
            restoredOnce_ = true;
            everyReport_.store(true, std::memory_order_relaxed);
        }
        ShowNames();
        Desktop::FlushToDisplay();
    }
    QMainWindow::changeEvent(event);
}

bool TMainWindow::eventFilter(QObject* watched, QEvent* event) {
    // The menu's Ctrl+X wins over an edit's own cut.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (QKeySequence(key->keyCombination()) == ExitAction->shortcut()) {
            event->ignore();
            return true;
        }
    }
    // An edit's click is a left press and a left release inside it, as with a button.
    if (watched != BConstantEdit && (event->type() == QEvent::MouseButtonPress ||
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
    return QMainWindow::eventFilter(watched, event);
}

} // namespace Window
