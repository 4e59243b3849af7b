// The face of station/: what follows each readout in every mode, in plain C++ without Qt:
// the day's log, the alarms with their command and notification, and the exports that
// publish the readings (MQTT, Prometheus metrics). The window and the headless service both own
// one. The exports are modules loaded only where the settings ask for them, so that a program
// that does not export loads no network or TLS library.
#pragma once

#include "Alarms.h"
#include "History.h"
#include "Measure.h"
#include "Metrics.h"
#include "Mqtt.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Station {

/// A readout as the exports take it.
struct TReadout {
    Mqtt::TSnapshot mqtt;
    Metrics::TSnapshot metrics;
};

/// An export: what a module makes for the settings file.
class TExport {
public:
    virtual ~TExport() = default;
    /// Hands over a readout; never waits on the network.
    virtual void Publish(const TReadout& readout) noexcept = 0;
    /// What keeps the export from working now; empty when nothing does.
    virtual std::string Trouble() const = 0;
};

/// A module's one entry point, named MakeExportSymbol and declared extern "C": the export
/// the settings file asks for, or nullptr where its section is off. abi is ExportAbi; a
/// module built for another returns nullptr.
using TMakeExport = TExport* (*)(int abi, const char* settingsFile, const char* version);
inline constexpr const char* MakeExportSymbol = "PemlaMakeExport";
inline constexpr int ExportAbi = 1;

/// The log, the alarms and the exports of one running program.
class TStation {
public:
    struct TConfig {
        History::TLog::TConfig log;
        /// Told each alarm change (a desktop notification); empty: none.
        std::function<void(const Alarms::TChange&)> notify;
        /// The settings file whose [MQTT] and [METRICS] sections set the exports; empty: none.
        std::string settingsFile;
    };
    /// Starts the exports the settings file asks for; a section it refuses is said on
    /// standard error and kept as a trouble. Make it after blocking the signals that the
    /// program reads from a signalfd: the exports' threads inherit the signal mask.
    explicit TStation(TConfig config);
    /// Ends the exports: a broker is told "offline" (at most about 2 s).
    ~TStation();
    TStation(const TStation&) = delete;
    TStation& operator=(const TStation&) = delete;

    /// Call after each Measure::Readout: logs Measure::Readings, judges the alarms
    /// against JoyInit::Limits, tells each change (notification, then the alarm command
    /// of JoyInit::Program) and hands the readout to the exports, which never wait on
    /// the network here. Returns the alarm changes. Never throws: what goes wrong is said
    /// on standard error or kept as a trouble.
    Alarms::TChanges AfterReadout() noexcept;

    History::TLog& Log() { return log_; }
    const History::TLog& Log() const { return log_; }
    const Alarms::TMonitor& Alarms() const { return monitor_; }
    /// Each trouble of the log and the exports, one per line; empty when none.
    std::string Trouble() const;
    /// The exports' troubles alone, one per line.
    std::string ExportsTrouble() const;

private:
    void RunCommand(const Alarms::TChange& change) noexcept;

    TConfig config_;
    History::TLog log_;
    Alarms::TMonitor monitor_;
    std::unique_ptr<Alarms::TCommandRunner> commands_;
    struct TModule {
        void* handle = nullptr; ///< closed after the export it made is gone
        std::unique_ptr<TExport> item;
    };
    void Load(const char* module);

    std::string settingsTrouble_; ///< why a module could not be loaded
    std::vector<TModule> exports_;
};

} // namespace Station
