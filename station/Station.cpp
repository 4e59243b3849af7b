// The station: the tick, the readout, and after it the log, the alarms and their command, the
// exports.
#include "Station.h"

#include "Profile.h"
#include "Text.h"
#include "UniqueFd.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dlfcn.h>
#include <exception>
#include <unistd.h>
#include <utility>

namespace Station {

using sys::Say;

namespace {

/// A window sum kept in an atomic: any 32-bit value, or NoSum.
constexpr std::int64_t NoSum = INT64_MIN;

} // namespace

// Builds the exports' view of a report channel by channel. An Off channel stays at its default and
// is not in use. A channel in use carries its raw value and alarm state. hasLimits is true when
// either bound is set.
Export::TReadout ExportOf(const TReport& report,
                          const std::array<JoyInit::TAlarmLimits, 4>& limits) {
    Export::TReadout out;
    for (std::size_t i = 0; i < out.channels.size(); ++i) {
        const Measure::TReading& reading = report.readout.channels[i];
        Export::TChannel& c = out.channels[i];
        if (reading.kind == Measure::TReading::TKind::Off) continue;
        c.inUse = true;
        // Only a Value reading sets celsius; other kinds in use leave the export's celsius as the
        // channel was made.
        if (reading.kind == Measure::TReading::TKind::Value) c.celsius = reading.celsius;
        c.raw = reading.raw;
        c.alarm = report.states[i];
        c.hasLimits = limits[i].Low.has_value() || limits[i].High.has_value();
    }
    out.joystickUp = report.readout.joystickUp;
    return out;
}

// Copies JoyInit's values at the moment of the call; later changes there reach a station only
// through Apply.
TSettings CurrentSettings() {
    return {JoyInit::Kanavat, JoyInit::Limits, JoyInit::Program.Log, JoyInit::Program.AlarmCommand,
            JoyInit::Sources};
}

TStation::TStation(TConfig config)
    : config_(std::move(config)), settings_(config_.settings),
      sensors_(Sensors::SysfsRoot(),
               [this](int channel, const std::string& text) {
                   // The reader tells each channel's trouble once, and its end; two channels
                   // of one sensor share theirs. Said outside the lock, which the readout
                   // takes: a standard error that blocks holds up only the reader.
                   bool say = false;
                   {
                       const std::lock_guard lock(sensorsMutex_);
                       // A text is said only when it is not empty and no slot holds it yet,
                       // including this channel's own earlier text. An empty text marks the end of
                       // that channel's trouble and clears its slot.
                       say = !text.empty() &&
                             std::find(sensorsTroubles_.begin(), sensorsTroubles_.end(), text) ==
                                 sensorsTroubles_.end();
                       // channel & 3 keeps the index in the four slots; channel 5, for example,
                       // lands in slot 1.
                       sensorsTroubles_[static_cast<std::size_t>(channel & 3)] = text;
                       // Set for an empty text too, so the next readout rebuilds sensorsTrouble
                       // without the ended line.
                       sensorsTroubleNew_ = true;
                   }
                   if (say) Say(text);
               }),
      log_(config_.log) {
    // NoSum until the first tick, so WindowSum gives empty before anything is sampled.
    for (auto& sum : sums_)
        sum.store(NoSum, std::memory_order_relaxed);
    // Sets readerSources_ and sampling_ from the starting settings; Tick samples by sampling_ from
    // its first call.
    TakeSources();
    log_.SetEnabled(settings_.log);
    // The title of a station that has not read out yet: the unit alone.
    last_.readout.title.assign(" \u00B0C");
    // Without a settings file no module is loaded and exportsTrouble stays empty.
    if (config_.settingsFile.empty()) return;
    // A module is loaded only where its section asks for it; the module reads the rest.
    const JoyInit::detail::TIniText ini(
        JoyInit::detail::TryReadWholeFile(config_.settingsFile).value_or(std::string()));
    if (!ini.Read("MQTT", "Host", "").empty()) Load("pemla-mqtt.so");
    if (!ini.Read("METRICS", "Listen", "").empty()) Load("pemla-metrics.so");
    // Read after both loads, so a module that failed to load shows in the report from the start.
    last_.exportsTrouble = ExportsTrouble();
}

TStation::~TStation() {
    // Each export is destroyed before its library is closed, because its code lives in that
    // library.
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
    // The second path is not checked first; where it is missing too, dlopen fails and dlerror
    // gives the reason.
    if (::access(path.c_str(), F_OK) != 0) path = folder + '/' + PEMLA_MODULE_DIR + '/' + module;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto make =
        handle ? reinterpret_cast<Export::TMakeExport>(::dlsym(handle, Export::MakeExportSymbol))
               : nullptr;
    // Either the library or its entry symbol is missing. Each failure is added as its own line to
    // settingsTrouble_.
    if (!make) {
        const char* why = ::dlerror();
        settingsTrouble_ += (settingsTrouble_.empty() ? "" : "\n") + std::string("cannot load ") +
                            path + ": " + (why ? why : "no entry point") + "; reinstall Pemla";
        Say(settingsTrouble_);
        if (handle) ::dlclose(handle);
        return;
    }
    // A module whose factory throws or returns null is closed again and adds nothing to exports_.
    TModule loaded{handle, nullptr};
    try {
        loaded.item.reset(make(Export::ExportAbi, config_.settingsFile.c_str(), PEMLA_VERSION));
    } catch (const std::exception& e) {
        Say(e.what());
    }
    if (loaded.item)
        exports_.push_back(std::move(loaded));
    else
        ::dlclose(handle);
}

// Only the latest settings wait: a second Apply before the next tick replaces the first. The flag
// lets Tick skip the lock on ticks with nothing new.
void TStation::Apply(TSettings settings) {
    const std::lock_guard lock(pendingMutex_);
    pending_ = std::move(settings);
    hasPending_.store(true, std::memory_order_release);
}

std::optional<std::int32_t> TStation::WindowSum(int channel) const {
    // The 64-bit atomic holds every 32-bit sum and also NoSum, which no 32-bit value equals.
    const std::int64_t sum = sums_[static_cast<std::size_t>(channel & 3)].load();
    if (sum == NoSum) return std::nullopt;
    return static_cast<std::int32_t>(sum);
}

void TStation::TakeSources() {
    std::array<std::string, 4> sources;
    // Channels not in use get an empty source. The reader is called only when the array differs
    // from what it has.
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (settings_.channels[i].Use) sources[i] = settings_.sources[i];
    if (sources != readerSources_) {
        sensors_.SetSources(sources);
        readerSources_ = std::move(sources);
    }
    // Rebuilt every time, since a channel's Use may change while the sources stay the same.
    sampling_ = Measure::SamplingTable(settings_.channels, sensors_.Readings());
}

void TStation::Take() noexcept {
    std::optional<TSettings> taken;
    {
        const std::lock_guard lock(pendingMutex_);
        // The swap empties pending_, so each settings value is taken once. An Apply after the lock
        // is released sets the flag again for the next tick.
        taken.swap(pending_);
        hasPending_.store(false, std::memory_order_relaxed);
    }
    if (!taken) return;
    settings_.channels = taken->channels;
    settings_.limits = taken->limits;
    settings_.log = taken->log;
    // Swapped rather than copied, so taking the strings allocates nothing more.
    settings_.alarmCommand.swap(taken->alarmCommand);
    settings_.sources.swap(taken->sources);
    log_.SetEnabled(settings_.log);
    try {
        TakeSources();
    } catch (const std::exception& e) {
        Say(std::string("cannot take the channels' sources: ") + e.what());
    }
}

[[gnu::hot]] bool TStation::Tick() noexcept {
    if (hasPending_.load(std::memory_order_acquire)) Take();
    const bool due = Measure::SampleTick(sampling_);
    for (std::size_t i = 0; i < sums_.size(); ++i) {
        // A channel in use that the sampling table leaves off reads a sensor. Its sum is NoSum, as
        // is the sum of a channel whose samples are not valid.
        const bool sensor = settings_.channels[i].Use && !sampling_[i].Use;
        sums_[i].store(Measure::Valid[i] && !sensor
                           ? Measure::SumSamples(Measure::Samples[i], Measure::RingSize)
                           : NoSum,
                       std::memory_order_relaxed);
    }
    if (due) Readout();
    return due;
}

void TStation::Readout() noexcept {
    TReport& report = last_;
    // The sensor troubles are gathered before the log and the alarms, and the report goes out
    // last. That way the owner sees this readout's troubles.
    report.readout = Measure::Readout(settings_.channels, sensors_.Readout());
    TakeSensorsTrouble();
    std::array<Measure::TReading, 4>& readings = report.readout.channels;
    log_.Readout(readings);
    report.changes = monitor_.Update(readings, settings_.limits);
    for (int i = 0; i < 4; ++i) {
        report.states[i] = monitor_.State(i);
        report.alarmLimits[i] = monitor_.Limit(i);
    }
    for (const Alarms::TChange& change : report.changes)
        RunCommand(change);
    if (!exports_.empty()) {
        const Export::TReadout readout = ExportOf(report, settings_.limits);
        for (const TModule& module : exports_)
            module.item->Publish(readout);
        try {
            std::string trouble = ExportsTrouble();
            // Assigned only on a change, so an unchanged trouble allocates nothing. If allocation
            // throws, the previous text stays instead of leaving a noexcept method.
            if (trouble != report.exportsTrouble) report.exportsTrouble = std::move(trouble);
        } catch (const std::exception&) {
        }
    }
    if (log_.Trouble() != report.logTrouble) {
        try {
            report.logTrouble = log_.Trouble();
        } catch (const std::exception&) {
        }
    }
    if (config_.report) {
        try {
            config_.report(report);
        } catch (const std::exception& e) {
            Say(std::string("cannot show the readout: ") + e.what());
        }
    }
}

void TStation::TakeSensorsTrouble() noexcept {
    const std::lock_guard lock(sensorsMutex_);
    // The flag is read and cleared under the same lock as the reader's sink. A text held by
    // several slots is joined once, at its first slot: {"a","","a","b"} gives "a\nb".
    if (!std::exchange(sensorsTroubleNew_, false)) return;
    try {
        std::string all;
        for (auto it = sensorsTroubles_.begin(); it != sensorsTroubles_.end(); ++it) {
            if (it->empty() || std::find(sensorsTroubles_.begin(), it, *it) != it) continue;
            if (!all.empty()) all += '\n';
            all += *it;
        }
        last_.sensorsTrouble = std::move(all);
    } catch (const std::exception&) {
    }
}

void TStation::RunCommand(const Alarms::TChange& change) noexcept {
    const std::string& command = settings_.alarmCommand;
    if (command.empty()) return;
    // Nothing here may stop the program or wait for anyone: it runs unattended.
    try {
        // Made at the first alarm change that has a command, so a program without AlarmCommand
        // never creates a runner.
        if (!commands_) commands_ = std::make_unique<Alarms::TCommandRunner>();
        commands_->Run(Alarms::CommandFor(command, change));
    } catch (const std::exception& e) {
        Say(std::string("the alarm command did not run: ") + e.what() +
            "; correct AlarmCommand in section [PEMLA] of " + config_.settingsFile +
            " and start Pemla again");
    }
}

std::string TStation::ExportsTrouble() const {
    // Starts from the module load failures, then each module's current trouble, skipping the empty
    // ones.
    std::string all = settingsTrouble_;
    for (const TModule& module : exports_) {
        const std::string trouble = module.item->Trouble();
        if (trouble.empty()) continue;
        if (!all.empty()) all += '\n';
        all += trouble;
    }
    return all;
}

// ---------------------------------------------------------------- the thread

TStationThread::TStationThread(TStation& station) : station_(station) {
    // Started in the body, after station_ is bound, because Run ticks it at once.
    thread_ = std::thread([this] { Run(); });
}

TStationThread::~TStationThread() {
    {
        // Set under the mutex, so the waiting thread cannot miss it between its check and its
        // wait.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void TStationThread::Run() noexcept {
    using Clock = std::chrono::steady_clock;
    constexpr auto Period = std::chrono::milliseconds(100);
    std::unique_lock lock(mutex_);
    Clock::time_point next = Clock::now() + Period;
    for (;;) {
        // Returns true only when stopping_ holds; a timeout gives false, and a tick runs.
        if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
        // The mutex is released during Tick, so the destructor can set stopping_ while a tick runs
        // and then join.
        lock.unlock();
        station_.Tick();
        lock.lock();
        next += Period;
        const Clock::time_point now = Clock::now();
        // With ticks due at 100 and 200 ms and a Tick ending at 350 ms, next is 300 ≤ 350. So the
        // next tick comes at 450 ms rather than in a burst of catch-ups.
        if (next <= now) next = now + Period; // late: one tick, and the rhythm from now
    }
}

} // namespace Station
