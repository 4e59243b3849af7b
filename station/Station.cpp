// After each readout: the log, the alarms and their command, the exports.
#include "Station.h"

#include "Profile.h"
#include "Text.h"
#include "UniqueFd.h"

#include <cstdio>
#include <dlfcn.h>
#include <exception>
#include <unistd.h>

namespace Station {

using sys::Say;

TStation::TStation(TConfig config) : config_(std::move(config)), log_(config_.log) {
    if (config_.settingsFile.empty()) return;
    // A module is loaded only where its section asks for it; the module reads the rest.
    const JoyInit::detail::TIniText ini(
        JoyInit::detail::TryReadWholeFile(config_.settingsFile).value_or(std::string()));
    if (!ini.Read("MQTT", "Host", "").empty()) Load("pemla-mqtt.so");
    if (!ini.Read("METRICS", "Listen", "").empty()) Load("pemla-metrics.so");
}

TStation::~TStation() {
    for (TModule& module : exports_) {
        module.item.reset();
        ::dlclose(module.handle);
    }
}

void TStation::Load(const char* module) {
    // Beside the program (a build folder), else where an installation puts it, relative to
    // the program (/usr/bin/pemla: /usr/lib/pemla).
    const std::string folder = sys::FolderOf(sys::ExecutablePath());
    std::string path = folder + '/' + module;
    if (::access(path.c_str(), F_OK) != 0) path = folder + '/' + PEMLA_MODULE_DIR + '/' + module;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto make =
        handle ? reinterpret_cast<TMakeExport>(::dlsym(handle, MakeExportSymbol)) : nullptr;
    if (!make) {
        const char* why = ::dlerror();
        settingsTrouble_ += (settingsTrouble_.empty() ? "" : "\n") + std::string("cannot load ") +
                            path + ": " + (why ? why : "no entry point") + "; reinstall Pemla";
        Say(settingsTrouble_);
        if (handle) ::dlclose(handle);
        return;
    }
    TModule loaded{handle, nullptr};
    try {
        loaded.item.reset(make(ExportAbi, config_.settingsFile.c_str(), PEMLA_VERSION));
    } catch (const std::exception& e) {
        Say(e.what());
    }
    if (loaded.item)
        exports_.push_back(std::move(loaded));
    else
        ::dlclose(handle);
}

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
    if (!exports_.empty()) {
        const TReadout readout{Mqtt::SnapshotOf(Measure::Readings, monitor_, JoyInit::Limits),
                               Metrics::Capture(monitor_)};
        for (const TModule& module : exports_)
            module.item->Publish(readout);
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
        Say(std::string("the alarm command did not run: ") + e.what() +
            "; correct AlarmCommand in section [PEMLA] of " + JoyInit::IniName +
            " and start Pemla again");
    }
}

std::string TStation::ExportsTrouble() const {
    std::string all = settingsTrouble_;
    for (const TModule& module : exports_) {
        const std::string trouble = module.item->Trouble();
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
