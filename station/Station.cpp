// After each readout: the log, the alarms and their command, the exports.
#include "Station.h"

#include <cstdio>
#include <exception>

namespace Station {

TStation::TStation(TConfig config) : config_(std::move(config)), log_(config_.log) {}

TStation::~TStation() = default;

void TStation::AddExport(std::unique_ptr<TExport> item) {
    exports_.push_back(std::move(item));
}

Alarms::TChanges TStation::AfterReadout() noexcept {
    log_.Readout(Measure::Readings);
    const Alarms::TChanges changes = monitor_.Update(Measure::Readings, JoyInit::Limits);
    for (const Alarms::TChange& change : changes) {
        if (config_.notify) {
            try {
                config_.notify(change);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "pemla: cannot send the alarm's notification: %s\n", e.what());
            }
        }
        RunCommand(change);
    }
    if (exports_.empty()) return changes;
    snapshot_.readings = Measure::Readings;
    snapshot_.limits = JoyInit::Limits;
    for (int i = 0; i < 4; ++i) {
        snapshot_.alarms[i] = monitor_.State(i);
        snapshot_.sums[i] = Measure::SumSamples(Measure::Samples[i], Measure::RingSize);
    }
    snapshot_.joystickUp = {JoyInit::Joy1Use && Measure::Valid[0],
                            JoyInit::Joy2Use && Measure::Valid[2]};
    ++snapshot_.readouts;
    for (const auto& item : exports_) {
        try {
            item->Publish(snapshot_);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "pemla: %s\n", e.what());
        }
    }
    return changes;
}

void TStation::RunCommand(const Alarms::TChange& change) noexcept {
    const std::string& command = JoyInit::Program.AlarmCommand;
    if (command.empty()) return;
    // Nothing here may stop the program or wait for anyone: it runs unattended.
    try {
        if (!commands_) commands_ = std::make_unique<Alarms::TCommandRunner>();
        commands_->Run(Alarms::CommandFor(command, change));
    } catch (const std::exception& e) {
        std::fprintf(stderr,
                     "pemla: the alarm command did not run: %s; correct AlarmCommand in section "
                     "[PEMLA] of %s and start Pemla again\n",
                     e.what(), JoyInit::IniName.c_str());
    }
}

std::string TStation::Trouble() const {
    std::string all = log_.Trouble();
    for (const auto& item : exports_) {
        const std::string trouble = item->Trouble();
        if (trouble.empty()) continue;
        if (!all.empty()) all += '\n';
        all += trouble;
    }
    return all;
}

} // namespace Station
