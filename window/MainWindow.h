// The face of window/: the main window (TMainWindow), its handlers thin over the plain code.
//
// window/ holds what the user sees of Pemla's own:
//   MainWindow   the window; MainWindowControls.cpp makes its controls, MainWindowView.cpp is what
//   the
//                wizard and the readout change in it
//   Wizard       the calibration wizard's steps, in plain code behind a small view
//   AlarmDialog  the "Hälytykset" dialog (the alarms themselves live in alarms/)
//   SensorDialog the "Anturit" dialog (the sensors themselves live in sensors/)
//   Plot         the "Käyrä" window with the log's history; PlotArea its painting
//   HelpViewer   the "Ohje" dialog
//   Handlers     the handlers' error boundary;  Looks  the dialog font and the controls' colours
//   TypingLimit  what an edit takes from the keyboard;  MainWindowParts.h  the window files'
//   helpers
// The tray, the window's names, the notifications and autostart are desktop/'s; the program's
// start (options, the application object, one Pemla per settings file) is app/'s.
#pragma once

#include "Alarms.h"
#include "Handlers.h"
#include "History.h"
#include "Measure.h"
#include "Station.h"
#include "Urgency.h"
#include "Wizard.h"

#include <QMainWindow>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QCloseEvent;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;

namespace Tray {
class TTrayIcons;
enum class TLook : std::uint8_t;
} // namespace Tray
namespace Plot {
class TPlotWindow;
}
namespace Desktop {
class TNotifier;
}

namespace Window {

class TAlarmDialog;
class TSensorDialog;

/// Sets the application title: the text the desktop shows for the program
/// (the main window's icon name and the tray icon's tooltip). The window's
/// own caption stays "Pemla".
void SetApplicationTitle(std::string_view title);
/// The application title as last set.
QString ApplicationTitle();

/// The clock the next window's log runs by (empty: the system's). For tests.
void SetLogClock(History::TClock clock);

/// The main window. Its controls are named as designed and found by those
/// names (QObject::findChild); the handlers below are what they are bound to.
class TMainWindow final : public QMainWindow, private TWizardView, private Measure::TRowView {
    Q_OBJECT
public:
    explicit TMainWindow(QWidget* parent = nullptr);
    ~TMainWindow() override;

    /// The window's help file, shown by "Ohje".
    QString HelpFile = QStringLiteral("Pemla.hlp");

    /// Closes the window for a signal (logout, SIGTERM): saves when Changed
    /// and closes whatever the save did, without a dialog; a failed save is
    /// said on standard error. Returns false when the save failed.
    bool CloseForSignal();
    /// Whether the window closed with changes that could not be saved.
    bool SettingsLost() const { return settingsLost_; }

    /// Shows the tray icons where the desktop has a tray (or gets one later),
    /// and readies the desktop notifications.
    void ShowTrayIcons();
    /// The tray icons, once shown.
    Tray::TTrayIcons* TrayIcons() const { return tray_.get(); }
    /// The calibration wizard's state.
    const TWizard& Wizard() const { return wizard_; }
    /// The day's log, in $XDG_DATA_HOME/pemla/log, on while Program.Log is.
    const History::TLog& Log() const { return station_->Log(); }
    /// The "Käyrä" window, once opened.
    Plot::TPlotWindow* PlotWindow() const { return plot_; }
    /// The station: the tick, the readouts, the log, the alarms and the exports. Its
    /// reports come to the window on the window's thread.
    Station::TStation& Station() { return *station_; }
    /// Starts the station's thread, which ticks every 100 ms until the window is gone.
    /// Without it, nothing ticks but a caller of Station().Tick() (a test).
    void StartMeasuring();
    /// The station's thread runs.
    bool Measuring() const { return stationThread_ != nullptr; }

    // Handlers: the check boxes' and the edits' take the control that sent the event.
    void ShowChannels();
    void CheckBoxClick(QObject* sender);
    /// Channel 0 to 3's "Viritä" (or "Jatka") button.
    void CalibrateClick(int channel);
    void OkClick();
    void SkipClick();
    void CancelClick();
    void TempClick(QObject* sender);
    void AutostartClick();
    void AlarmsClick();
    void SensorsClick();
    /// After "Anturit": the reader and the "Viritä" buttons take JoyInit::Sources.
    void SourcesChanged();
    void LogClick();
    void PlotClick();
    void ExitClick();
    void HelpClick();
    /// Shows a report of the station: the rows, the title, the tray, the notifications of
    /// the alarm changes (the report's own, or all since the last report shown), the
    /// troubles and the open plot.
    void ShowReport(const Station::TReport& report);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void MakeNotifier();
    void BuildRows(QWidget* client);
    void BuildCalibrationBox(QWidget* client);
    void BuildMenu();
    void BindHandlers();
    /// On the station's thread: keeps the report for the window's thread and wakes it,
    /// once however many reports come while it is busy.
    void TakeReport(const Station::TReport& report);
    /// On the window's thread: shows the report kept last, with every change kept since.
    void ShowTakenReport();
    void ShowReport(const Station::TReport& report, const std::vector<Alarms::TChange>* changes);
    /// Hands the settings as they are now to the station, which takes them at its next tick.
    void PushSettings();
    /// The log's and the exports' troubles below the rows, the open plot.
    void AfterLog(const Station::TReport& report);
    /// Shows the readout with its alarms in the rows, the title and the tray.
    void AfterReadout(const Station::TReport& report);
    /// Sends the desktop notification of an alarm change (the tray's message without one).
    void Notify(const Alarms::TChange& change);
    /// Paints channel i's row in its alarm's look (or plainly).
    void PaintRow(int i);

    /// SaveForClose: saves when Changed; returns false when the save failed, the first
    /// time: a later close tries again and ends the window whatever the save does.
    bool SaveForClose();
    /// Shows the application title as the window's icon name and, in its
    /// compact form, as its name while minimized ("Pemla" while shown).
    void ShowNames();
    friend bool TakeApplicationTitle(std::string_view title);

    QPushButton* ButtonByTag(int tag) const;

    // TWizardView
    void SetButtonCaption(int tag, std::string_view caption) override;
    void EnableOtherChannelButtons(int channel, bool enabled) override;
    /// Channel reads a kernel sensor: the wizard does not calibrate it, so its "Viritä" stays off.
    static bool ReadsSensor(int channel);
    void ShowInstructions(std::string_view text) override;
    void PointArrowAt(int channel) override;
    void ShowCalibrationBox(bool visible) override;
    void ShowBConstantBox(bool visible) override;
    void ShowRow(int channel, bool visible) override;
    void ShowEdit(int channel, bool visible) override;
    void SetEditWritable(int channel, bool writable) override;
    std::string EditText(int channel) const override;
    std::string BConstantText() const override;
    void SetBConstantText(std::string_view text) override;
    std::optional<std::int32_t> WindowSum(int channel) const override;
    void SelectEditText(int channel) override;

    // TRowView
    bool RowsLive() const override { return restoredOnce_; }
    bool EditBeingTyped(int i) const override;
    void SetPanelCaption(int i, std::string_view text) override;
    void SetEditText(int i, std::string_view text) override;

    // Controls, named and laid out as designed.
    QFrame* RowsFrame = nullptr;
    std::array<QCheckBox*, 4> CheckBoxes{};
    std::array<QLabel*, 4> Rows{};            ///< Kanava1 to Kanava4
    std::array<QLineEdit*, 4> TempEdits{};    ///< Temp1 to Temp4
    std::array<QPushButton*, 4> CalButtons{}; ///< Button1 to Button4
    QGroupBox* CalibrationBox = nullptr;
    QLabel* Arrow = nullptr;
    QLabel* Instructions = nullptr; ///< read-only instructions, wrapped at word boundaries
    QGroupBox* BConstantBox = nullptr;
    QLineEdit* BConstantEdit = nullptr;
    QPushButton *OkButton = nullptr, *SkipButton = nullptr, *CancelButton = nullptr;
    QMenu* FileMenu = nullptr;
    QAction* AutostartAction = nullptr; ///< "Käynnistä kirjautuessa"
    QAction* LogAction = nullptr;       ///< "Tallenna loki"
    QAction* ExitAction = nullptr;
    QAction* AlarmsAction = nullptr;  ///< "Hälytykset"
    QAction* SensorsAction = nullptr; ///< "Anturit"
    QAction* PlotAction = nullptr;    ///< "Käyrä"
    QAction* HelpAction = nullptr;
    TAlarmDialog* AlarmsDialog = nullptr;   ///< made on the first "Hälytykset"
    TSensorDialog* SensorsDialog = nullptr; ///< made on the first "Anturit"
    QLabel* LogTrouble =
        nullptr; ///< says, below the rows, what cannot be done: log, exports, sensors
    QWidget* HelpWindow = nullptr; ///< made on the first "Ohje"

    TWizard wizard_;
    bool restoredOnce_ = false;
    bool closingForSignal_ = false;  ///< the close needs no save of its own
    bool closeSaveFailed_ = false;   ///< a close was held back once by a failed save
    bool settingsLost_ = false;      ///< the window closed though its save failed
    QWidget* pressedEdit_ = nullptr; ///< the edit a left button went down in
    std::unique_ptr<Tray::TTrayIcons> tray_;
    std::unique_ptr<Station::TStation> station_;
    std::unique_ptr<Station::TStationThread> stationThread_; ///< stopped first of all
    /// The station's reports on their way to this thread: the last one, and every alarm
    /// change since the last one shown (an X server stuck for a while loses none).
    std::mutex takenMutex_;
    std::optional<Station::TReport> taken_;
    std::vector<Alarms::TChange> takenChanges_;
    bool takenPosted_ = false;
    /// The last report handed over, so that one that shows nothing new wakes nobody (while
    /// the rows and the plot have never been shown, the rest of the view shows no raw figure).
    std::optional<Station::TReport> handed_;
    std::atomic<bool> everyReport_{false}; ///< the rows or the plot have been shown
    Plot::TPlotWindow* plot_ = nullptr;    ///< made on the first "Käyrä"
    std::string troubleShown_; ///< the log's, exports' and sensors' troubles LogTrouble shows

    std::array<Tray::TLook, 4> rowLooks_{};
    std::unique_ptr<Desktop::TNotifier> notifier_; ///< made with the tray, else at the first change
    Desktop::TUrgency urgency_;
};

} // namespace Window
