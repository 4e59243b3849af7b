// After each readout: the log, the alarms and their command, the exports.
#include "Station.h"

#include "Metrics.h"
#include "Mqtt.h"

#include <cstdio>
#include <exception>

namespace Station {

namespace {

void Say(const std::string& text) {
    std::fprintf(stderr, "pemla: %s\n", text.c_str());
}

} // namespace

TStation::TStation(TConfig config) : config_(std::move(config)), log_(config_.log) {
    if (config_.settingsFile.empty()) return;
    const std::string host = Mqtt::HostName();
    Mqtt::TSettingsRead read = Mqtt::ReadSettings(config_.settingsFile, host);
    if (!read.error.empty()) {
        settingsTrouble_ = "MQTT: " + read.error;
        Say(settingsTrouble_);
    }
    if (read.settings) {
        try {
            mqtt_ = std::make_unique<Mqtt::TPublisher>(
                Mqtt::TPublisher::TConfig{std::move(*read.settings), host, {}, {}, {}});
        } catch (const std::exception& e) {
            settingsTrouble_ = std::string("MQTT: ") + e.what();
            Say(settingsTrouble_);
        }
    }
    const Metrics::TSettings metrics = Metrics::ReadSettings(config_.settingsFile);
    if (metrics.listen || !metrics.error.empty())
        metrics_ =
            std::make_unique<Metrics::TExporter>(metrics, PEMLA_VERSION, config_.settingsFile);
}

TStation::~TStation() = default;

Alarms::TChanges TStation::AfterReadout() noexcept {
    log_.Readout(Measure::Readings);
    const Alarms::TChanges changes = monitor_.Update(Measure::Readings, JoyInit::Limits);
    for (const Alarms::TChange& change : changes) {
        if (config_.notify) {
            try {
                config_.notify(change);
            } catch (const std::exception& e) {
                Say(std::string("cannot send the alarm's notification: ") + e.what());
            }
        }
        RunCommand(change);
    }
    if (mqtt_) mqtt_->Publish(Mqtt::SnapshotOf(Measure::Readings, monitor_, JoyInit::Limits));
    if (metrics_) metrics_->Publish(Metrics::Capture(monitor_));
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

std::string TStation::ExportsTrouble() const {
    std::string all;
    for (const std::string& trouble : {settingsTrouble_, mqtt_ ? mqtt_->Trouble() : std::string(),
                                       metrics_ ? metrics_->Trouble() : std::string()}) {
        if (trouble.empty()) continue;
        if (!all.empty()) all += '\n';
        all += trouble;
    }
    return all;
}

std::string TStation::Trouble() const {
    std::string all = log_.Trouble();
    const std::string exports = ExportsTrouble();
    if (!all.empty() && !exports.empty()) all += '\n';
    return all + exports;
}

} // namespace Station
