// The face of station/: Pemla's measuring in every mode, in plain C++ without Qt: the 100 ms
// tick, the readout every sixteenth tick with the kernel sensors some channels read (on a
// reader thread of the station's own), and what follows each readout (the day's log, the
// alarms with their command, the exports that publish the readings). The station runs on a
// thread of its own (TStationThread) in the window and on the service's loop; what it finds
// goes to its owner as a value (TReport), and the owner's changes come back as a value
// (TSettings). The exports are modules loaded only where the settings ask for them, so that a
// program that does not export loads no network or TLS library.
#pragma once

#include "Alarms.h"
#include "Export.h"
#include "History.h"
#include "JoyInit.h"
#include "Measure.h"
#include "Sensors.h"
#include "UniqueFd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Station {

/// What the station measures and judges by: a snapshot of the program's settings.
struct TSettings {
    Measure::TChannelTable channels{};
    std::array<JoyInit::TAlarmLimits, 4> limits{};
    bool log = true;          ///< keep the day's log
    std::string alarmCommand; ///< run on each alarm change; empty: none
    /// Each channel's Source: empty or "gameport" the game port, else a kernel sensor.
    std::array<std::string, 4> sources{};

    friend bool operator==(const TSettings&, const TSettings&) = default;
};
/// The program's settings as JoyInit holds them now.
TSettings CurrentSettings();

struct TReport;
/// The readout of report as the exports take it, with the limits it was judged by.
Export::TReadout ExportOf(const TReport& report,
                          const std::array<JoyInit::TAlarmLimits, 4>& limits);

/// What one readout found and what followed it, as the station tells its owner.
struct TReport {
    Measure::TReadout readout;
    /// The alarm state of each channel as this readout judged it, and the limit of a Low
    /// or High state.
    std::array<Alarms::TState, 4> states{};
    std::array<std::optional<std::int32_t>, 4> alarmLimits{};
    /// The alarm changes of this readout, to be told (a desktop notification).
    Alarms::TChanges changes;
    /// Why the log cannot be written, what keeps the exports from working, and what keeps
    /// sensor channels from their sensors (one line each, until the channel reads a value);
    /// empty when nothing does.
    std::string logTrouble;
    std::string exportsTrouble;
    std::string sensorsTrouble;
};

/// The tick, the readouts and what follows them, for one running program.
class TStation {
public:
    struct TConfig {
        History::TLog::TConfig log;
        /// The settings file whose [MQTT] and [METRICS] sections set the exports and that the
        /// alarm command's trouble names; empty: no exports.
        std::string settingsFile;
        TSettings settings;
        /// Told each report, on the station's thread, right after the readout's log, alarm
        /// command and exports. It must not block: a view hands the report over to its own
        /// thread. Empty: nobody.
        std::function<void(const TReport&)> report;
    };
    /// Starts the exports the settings file asks for, and the reader of the sensor channels
    /// under Sensors::SysfsRoot(); a section it refuses, and what keeps a channel from its
    /// sensor, is said once on standard error and kept as a trouble. Make it after blocking
    /// the signals that the program reads from a signalfd: the exports' and the sensor
    /// reader's threads inherit the signal mask.
    explicit TStation(TConfig config);
    /// Ends the exports: a broker is told "offline" (at most about 2 s).
    ~TStation();
    TStation(const TStation&) = delete;
    TStation& operator=(const TStation&) = delete;

    // ------------------------------------------------ from any thread

    /// New settings, taken at the start of the next tick. Never waits on the station's work.
    void Apply(TSettings settings);
    /// Channel i's window sum after the last tick, as the calibration takes it; empty where
    /// its joystick failed its last poll or was never polled, or where it reads a sensor.
    std::optional<std::int32_t> WindowSum(int channel) const;
    /// The day's log, for reading what it keeps (LinesWritten, LastLogged, Live, Now,
    /// Folder); those readers are safe beside the station's thread.
    const History::TLog& Log() const { return log_; }
    /// Waits until the sensor reader has been through the round the last readout (or change
    /// of sources) started, or until the time is up; returns whether it has. For tests and
    /// tools that must know; from any thread.
    bool WaitSensorRound(std::chrono::milliseconds timeout) { return sensors_.WaitRound(timeout); }

    // ------------------------------------------------ on the station's thread

    /// One 100 ms tick: takes new settings (a change of sources goes to the sensor reader),
    /// samples the game port's channels, and every sixteenth tick takes the sensors'
    /// readings (never waiting on a read), reads out,
    /// logs, judges the alarms, runs the alarm command of each change, hands the readout to
    /// the exports (which never wait on the network here) and tells the report. Returns
    /// whether a readout was made. Allocates nothing except on a readout's trouble, an
    /// alarm change or new settings. Never throws: what goes wrong is said on standard
    /// error or kept as a trouble.
    bool Tick() noexcept;
    /// The last report; before the first readout, an empty one.
    const TReport& LastReport() const { return last_; }
    /// The exports' troubles, one per line.
    std::string ExportsTrouble() const;

private:
    void Take() noexcept;
    void Readout() noexcept;
    void RunCommand(const Alarms::TChange& change) noexcept;
    void Load(const char* module);
    /// Hands the reader the sources of the channels in use, and sets what samples from them.
    void TakeSources();
    void TakeSensorsTrouble() noexcept;

    TConfig config_;
    TSettings settings_; ///< the station's own copy, changed only at a tick
    /// The sources the reader has: those of the channels in use, empty for the rest.
    std::array<std::string, 4> readerSources_{};
    /// settings_.channels as the tick samples it: sensor channels not in use.
    Measure::TChannelTable sampling_{};
    /// Each channel's trouble with its sensor as the reader told it, until it told its end.
    std::mutex sensorsMutex_;
    std::array<std::string, 4> sensorsTroubles_{};
    bool sensorsTroubleNew_ = false;
    Sensors::TReader sensors_; ///< after what its sink touches: its thread ends first
    History::TLog log_;
    Alarms::TMonitor monitor_;
    std::unique_ptr<Alarms::TCommandRunner> commands_;
    struct TModule {
        void* handle = nullptr; ///< closed after the export it made is gone
        std::unique_ptr<Export::TExport> item;
    };
    std::string settingsTrouble_; ///< why a module could not be loaded
    std::vector<TModule> exports_;
    TReport last_;

    mutable std::mutex pendingMutex_;
    std::optional<TSettings> pending_;
    std::atomic<bool> hasPending_{false};
    /// Each channel's window sum after the last tick, or NoSum.
    std::array<std::atomic<std::int64_t>, 4> sums_{};
};

/// A thread that ticks a station every 100 ms by the monotonic clock, one system call a tick;
/// a late wake-up runs one tick, as a timer of an event loop does. It touches nothing but the
/// station.
class TStationThread {
public:
    /// Starts ticking station, which must outlive this.
    explicit TStationThread(TStation& station);
    /// Stops the ticks and waits for the one running.
    ~TStationThread();
    TStationThread(const TStationThread&) = delete;
    TStationThread& operator=(const TStationThread&) = delete;

private:
    void Run() noexcept;

    TStation& station_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace Station
