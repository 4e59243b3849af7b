// The face of station/: what follows each readout in every mode, in plain C++ without Qt:
// the day's log, the alarms with their command and notification, and the exports that
// publish the readings (MQTT, metrics). The window and the headless service both own one.
#pragma once

#include "Alarms.h"
#include "History.h"
#include "Measure.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Station {

/// What one readout found, as the exports publish it.
struct TSnapshot {
    std::array<Measure::TReading, 4> readings{};     ///< Off for a channel out of use
    std::array<std::int32_t, 4> sums{};              ///< window sums of the channels in use
    std::array<Alarms::TState, 4> alarms{};          ///< as the monitor judged them
    std::array<JoyInit::TAlarmLimits, 4> limits{};   ///< the limits in force
    std::array<bool, 2> joystickUp{};                ///< joystick 1, 2 in use and its last poll succeeded
    std::uint64_t readouts = 0;                      ///< readouts since start, this one included
};

/// Something that publishes each readout. Publish must not wait on anyone: it runs on
/// the 100 ms tick's thread.
class TExport {
public:
    virtual ~TExport() = default;
    virtual void Publish(const TSnapshot& snapshot) = 0;
    /// What keeps the export from working now, for the window's note; empty when nothing.
    virtual std::string Trouble() const { return {}; }
};

/// The log, the alarms and the exports of one running program.
class TStation {
public:
    struct TConfig {
        History::TLog::TConfig log;
        /// Told each alarm change (a desktop notification); empty: none.
        std::function<void(const Alarms::TChange&)> notify;
    };
    explicit TStation(TConfig config);
    ~TStation();
    TStation(const TStation&) = delete;
    TStation& operator=(const TStation&) = delete;

    /// Takes an export that every readout is published to from now on.
    void AddExport(std::unique_ptr<TExport> item);

    /// Call after each Measure::Readout: logs Measure::Readings, judges the alarms
    /// against JoyInit::Limits, tells each change (notification, then the alarm command
    /// of JoyInit::Program) and publishes the readout. Returns the alarm changes. Never
    /// throws: what goes wrong is said on standard error or kept as a trouble.
    Alarms::TChanges AfterReadout() noexcept;

    History::TLog& Log() { return log_; }
    const History::TLog& Log() const { return log_; }
    const Alarms::TMonitor& Alarms() const { return monitor_; }
    /// The readout as the exports last got it.
    const TSnapshot& Snapshot() const { return snapshot_; }
    /// Every trouble of the log and the exports, one per line; empty when none.
    std::string Trouble() const;

private:
    void RunCommand(const Alarms::TChange& change) noexcept;

    TConfig config_;
    History::TLog log_;
    Alarms::TMonitor monitor_;
    std::unique_ptr<Alarms::TCommandRunner> commands_;
    std::vector<std::unique_ptr<TExport>> exports_;
    TSnapshot snapshot_;
};

} // namespace Station
