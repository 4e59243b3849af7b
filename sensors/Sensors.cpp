// Source values, the hwmon temperature inputs under a sysfs root, and the reader's thread.
#include "Sensors.h"

#include "Text.h"
#include "UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <system_error>
#include <unistd.h>

namespace Sensors {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view HwmonPrefix = "hwmon:";
constexpr std::string_view TempPrefix = "temp";
constexpr std::string_view InputSuffix = "_input";

std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

/// A whole number from 1 written without sign or leading zeros.
std::optional<int> ParseIndex(std::string_view digits) {
    if (digits.empty() || digits.front() == '0') return std::nullopt;
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value < 1) return std::nullopt;
    return value;
}

/// A small sysfs attribute's text without its trailing line end; empty where it cannot be read.
std::string ReadAttribute(const fs::path& path) {
    sys::UniqueFd fd(sys::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) return {};
    char buffer[256];
    const ssize_t n = sys::RetryEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n <= 0) return {};
    return std::string(Trim(std::string_view(buffer, static_cast<std::size_t>(n))));
}

/// The hwmons under root/class/hwmon in the kernel's numbering (hwmon2 before hwmon10).
std::vector<fs::path> HwmonFolders(const std::string& sysfsRoot) {
    std::vector<std::pair<int, fs::path>> found;
    std::error_code ec;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(sysfsRoot) / "class/hwmon", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("hwmon", 0) != 0) continue;
        const auto number = ParseIndex(std::string_view(name).substr(5));
        found.emplace_back(number.value_or(name == "hwmon0" ? 0 : -1), entry.path());
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> folders;
    for (auto& f : found)
        folders.push_back(std::move(f.second));
    return folders;
}

/// The name a hwmon is known by in a Source value, and its chip's name.
std::pair<std::string, std::string> DeviceOf(const fs::path& hwmon) {
    const std::string chip = ReadAttribute(hwmon / "name");
    std::error_code ec;
    const fs::path target = fs::read_symlink(hwmon / "device", ec);
    if (!ec && !target.filename().empty()) return {target.filename().string(), chip};
    return {chip, chip};
}

std::vector<TSensor> InputsOf(const fs::path& hwmon, const std::string& device,
                              const std::string& chip) {
    std::vector<TSensor> inputs;
    std::error_code ec;
    const fs::path real = fs::canonical(hwmon, ec);
    if (ec) return inputs;
    for (const fs::directory_entry& entry : fs::directory_iterator(real, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string_view view(name);
        if (view.size() <= TempPrefix.size() + InputSuffix.size() ||
            view.substr(0, TempPrefix.size()) != TempPrefix ||
            view.substr(view.size() - InputSuffix.size()) != InputSuffix)
            continue;
        const auto k = ParseIndex(
            view.substr(TempPrefix.size(), view.size() - TempPrefix.size() - InputSuffix.size()));
        if (!k) continue;
        TSensor s;
        s.device = device;
        s.chip = chip;
        s.input = *k;
        s.source = SourceName(device, *k);
        s.label = ReadAttribute(real / ("temp" + std::to_string(*k) + "_label"));
        s.path = (real / name).string();
        inputs.push_back(std::move(s));
    }
    return inputs;
}

} // namespace

TSource ParseSource(std::string_view text) {
    text = Trim(text);
    if (text.empty() || EqualsNoCase(text, "gameport")) return {};
    TSource invalid{TSource::TKind::Invalid, {}, 0};
    if (text.substr(0, HwmonPrefix.size()) != HwmonPrefix) return invalid;
    text.remove_prefix(HwmonPrefix.size());
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos || slash == 0) return invalid;
    const std::string_view device = text.substr(0, slash);
    if (device == "." || device == "..") return invalid;
    const std::string_view input = text.substr(slash + 1);
    if (input.substr(0, TempPrefix.size()) != TempPrefix) return invalid;
    const auto k = ParseIndex(input.substr(TempPrefix.size()));
    if (!k) return invalid;
    return {TSource::TKind::Hwmon, std::string(device), *k};
}

std::string ChoiceText(const TSensor& sensor, const std::optional<TRead>& read) {
    std::string text = sensor.device + ' ';
    text += sensor.label.empty() ? "temp" + std::to_string(sensor.input) : sensor.label;
    if (!read) return text + " \u2026";
    if (!read->ok) return text + " ???";
    char value[32];
    std::snprintf(value, sizeof value, " %.1f \u00b0C", read->millidegrees / 1000.0);
    return text + value;
}

std::string SourceName(std::string_view device, int input) {
    std::string name(HwmonPrefix);
    name.append(device).append("/temp").append(std::to_string(input));
    return name;
}

std::string SysfsRoot() {
    const char* root = std::getenv("PEMLA_SYSFS");
    return root && root[0] ? root : "/sys";
}

std::vector<TSensor> Discover(const std::string& sysfsRoot) {
    std::vector<TSensor> sensors;
    std::map<std::string, bool> devicesSeen;
    try {
        for (const fs::path& hwmon : HwmonFolders(sysfsRoot)) {
            auto [device, chip] = DeviceOf(hwmon);
            if (device.empty() || device.find('/') != std::string::npos) continue;
            if (!devicesSeen.emplace(device, true).second) continue; // the first keeps the name
            auto inputs = InputsOf(hwmon, device, chip);
            std::move(inputs.begin(), inputs.end(), std::back_inserter(sensors));
        }
    } catch (const std::exception&) {
        // A folder that went away while it was listed (a device removed): what was found stands.
    }
    std::sort(sensors.begin(), sensors.end(), [](const TSensor& a, const TSensor& b) {
        return a.device != b.device ? a.device < b.device : a.input < b.input;
    });
    return sensors;
}

std::optional<TSensor> Find(const std::string& sysfsRoot, const TSource& source) {
    if (source.kind != TSource::TKind::Hwmon) return std::nullopt;
    for (TSensor& s : Discover(sysfsRoot))
        if (s.device == source.device && s.input == source.input) return std::move(s);
    return std::nullopt;
}

TRead ReadInput(const std::string& path) noexcept {
    sys::UniqueFd fd(sys::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) return {false, 0, errno};
    char buffer[32];
    const ssize_t n = sys::RetryEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return {false, 0, errno};
    const std::string_view text = Trim(std::string_view(buffer, static_cast<std::size_t>(n)));
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return {false, 0, EINVAL};
    return {true, value, 0};
}

// ---------------------------------------------------------------- the reader

struct TReader::TShared {
    std::mutex mutex;
    std::condition_variable wake; ///< the reader's: a round was asked for, or stop
    std::condition_variable done; ///< WaitRound's: a round ended
    bool stop = false;
    std::uint64_t requested = 0; ///< the round last asked for
    std::uint64_t finished = 0;  ///< the round the thread last went through whole
    std::array<std::string, 4> sources;
    std::uint64_t sourcesVersion = 0;
    struct TResult {
        std::uint64_t round = 0; ///< the round it belongs to; 0: none yet
        TRead read;
    };
    std::array<TResult, 4> results{};

    bool reading = false; ///< the thread is inside a read, which may block

    std::mutex sinkMutex; ///< held while the sink is told; the sink lives while sinkLive
    bool sinkLive = true;

    // The thread's own, touched by nothing else.
    const std::string root;
    const TTroubleSink sink;
    std::array<std::string, 4> paths; ///< each channel's input as last found
    std::array<std::string, 4> said;  ///< the trouble last told per channel

    TShared(std::string r, TTroubleSink s) : root(std::move(r)), sink(std::move(s)) {}

    /// Tells channel's trouble where it is new, and its end (an empty text) where it had one.
    void Tell(int channel, std::string text) {
        if (said[channel] == text) return;
        said[channel] = text;
        std::lock_guard lock(sinkMutex);
        if (!sinkLive) return; // the reader is gone; so may be what the sink refers to
        try {
            if (sink)
                sink(channel, text);
            else if (!text.empty())
                sys::Say(text);
        } catch (...) {
        }
    }

    /// Reads channel i's sensor once, finding it again where its input is gone.
    TRead ReadChannel(int i, const std::string& value) {
        const TSource source = ParseSource(value);
        if (source.kind == TSource::TKind::Invalid) {
            Tell(i, "cannot use Source=" + value + " of channel " + std::to_string(i + 1) +
                        ": it is neither gameport nor hwmon:<device>/temp<K>; choose the sensor "
                        "in \"Anturit\"");
            return {false, 0, EINVAL};
        }
        TRead read{false, 0, ENOENT};
        if (!paths[i].empty()) read = ReadInput(paths[i]);
        if (!read.ok && (read.error == ENOENT || read.error == ENODEV || paths[i].empty())) {
            // Gone, or renumbered by the kernel when it came back: look for it again.
            const auto found = Find(root, source);
            paths[i] = found ? found->path : std::string();
            if (!found) {
                Tell(i, "cannot find " + value + " under " + root +
                            "/class/hwmon: no such sensor now; check that it is connected and "
                            "its driver loaded, or choose another in \"Anturit\"");
                return {false, 0, ENOENT};
            }
            read = ReadInput(paths[i]);
        }
        if (read.ok)
            Tell(i, {});
        else
            Tell(i, sys::Describe("read", paths[i] + " (" + value + ")", read.error) +
                        "; check the sensor's wiring and its driver's messages (dmesg)");
        return read;
    }

    void Run() {
        std::unique_lock lock(mutex);
        std::uint64_t version = 0;
        std::array<std::string, 4> mine;
        for (;;) {
            wake.wait(lock, [&] { return stop || requested != finished; });
            if (stop) return;
            const std::uint64_t round = requested;
            if (version != sourcesVersion) {
                std::array<std::string, 4> next = sources;
                version = sourcesVersion;
                lock.unlock();
                // A channel's trouble ends with its source.
                for (int i = 0; i < 4; ++i)
                    if (mine[i] != next[i]) Tell(i, {});
                lock.lock();
                mine = std::move(next);
                paths = {};
            }
            for (int i = 0; i < 4; ++i) {
                if (ParseSource(mine[i]).kind == TSource::TKind::GamePort) continue;
                // A read may block (a DS18B20's conversion, a stuck bus): not under the lock.
                // Its result counts for the round asked for when it started.
                const std::uint64_t current = requested;
                reading = true;
                lock.unlock();
                const TRead read = ReadChannel(i, mine[i]);
                lock.lock();
                reading = false;
                if (stop) return;
                if (version == sourcesVersion) results[i] = {current, read};
            }
            finished = round;
            done.notify_all();
        }
    }
};

TReader::TReader(std::string sysfsRoot, TTroubleSink sink)
    : shared_(std::make_shared<TShared>(std::move(sysfsRoot), std::move(sink))) {
    thread_ = std::thread([shared = shared_] { shared->Run(); });
}

TReader::~TReader() {
    bool busy = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
        busy = shared_->reading;
    }
    shared_->wake.notify_one();
    {
        std::lock_guard lock(shared_->sinkMutex);
        shared_->sinkLive = false;
    }
    // A thread inside a read may be stuck in the kernel: it holds its own share of the
    // state and ends when the read does. Otherwise it ends at once.
    if (busy)
        thread_.detach();
    else
        thread_.join();
}

void TReader::SetSources(const std::array<std::string, 4>& sources) {
    {
        std::lock_guard lock(shared_->mutex);
        for (int i = 0; i < 4; ++i)
            if (shared_->sources[i] != sources[i]) {
                const bool sensor = ParseSource(sources[i]).kind != TSource::TKind::GamePort;
                readings_[i] = {sensor ? TReading::TKind::Failed : TReading::TKind::GamePort, 0,
                                false};
                missed_[i] = 0;
                shared_->results[i] = {};
            }
        any_ = false;
        for (const std::string& s : sources)
            any_ = any_ || ParseSource(s).kind != TSource::TKind::GamePort;
        shared_->sources = sources;
        ++shared_->sourcesVersion;
        ++shared_->requested;
    }
    shared_->wake.notify_one();
}

const std::array<TReading, 4>& TReader::Readout() noexcept {
    if (!any_) return readings_;
    {
        std::lock_guard lock(shared_->mutex);
        for (int i = 0; i < 4; ++i) {
            TReading& r = readings_[i];
            if (r.kind == TReading::TKind::GamePort) continue;
            const TShared::TResult& result = shared_->results[i];
            if (result.round == shared_->requested) {
                missed_[i] = 0;
                r = result.read.ok
                        ? TReading{TReading::TKind::Value, result.read.millidegrees, false}
                        : TReading{TReading::TKind::Failed, 0, false};
            } else if (++missed_[i] == 1 && r.kind == TReading::TKind::Value) {
                r.kept = true;
            } else {
                r = {TReading::TKind::Failed, 0, false};
            }
        }
        ++shared_->requested;
    }
    shared_->wake.notify_one();
    return readings_;
}

bool TReader::WaitRound(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    const std::uint64_t round = shared_->requested;
    return shared_->done.wait_for(lock, timeout, [&] { return shared_->finished >= round; });
}

} // namespace Sensors
