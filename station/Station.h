// The face of station/: what follows each readout in every mode, in plain C++ without Qt:
// the day's log, the alarms with their command and notification, and the exports that
// publish the readings (MQTT, Prometheus metrics). The window and the headless service both own
// one.
#pragma once

#include "Alarms.h"
#include "History.h"
#include "Measure.h"

#include <functional>
#include <memory>
#include <string>

namespace Mqtt {
class TPublisher;
}
namespace Metrics {
class TExporter;
}

namespace Station {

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
    std::string settingsTrouble_;
    std::unique_ptr<Mqtt::TPublisher> mqtt_;
    std::unique_ptr<Metrics::TExporter> metrics_;
};

} // namespace Station
