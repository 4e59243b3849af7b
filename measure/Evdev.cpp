// The Linux game port: raw axis positions through the kernel's event devices.
#include "Measure.h"

#include "Text.h"
#include "UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Measure {
namespace {

constexpr std::int64_t RetryIntervalNs = 1'000'000'000;

std::int64_t NowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// What each trouble says: "cannot <action> <path>: <reason>; <advice>", where "{n}" in the
// advice stands for the joystick's number on the command line (1 or 2).
struct TTroubleText {
    TPortTrouble situation;
    std::string_view action;
    std::string_view advice;
};

constexpr TTroubleText TroubleTexts[] = {
    {TPortTrouble::NotFound, "find the game port",
     "load the game-port drivers (ns558 and analog) or give the device with --joystick{n}=PATH"},
    {TPortTrouble::PermissionDenied, "open",
     "the user logged in at the seat may read a game port once Pemla's udev rule is in place: "
     "install the package, or copy packaging/70-pemla-gameport.rules to /etc/udev/rules.d, then "
     "run sudo udevadm trigger (the input group gives access too, but to every keyboard as well)"},
    {TPortTrouble::OpenFailed, "open",
     "check that the game port is connected and its drivers are loaded"},
    {TPortTrouble::NotEventDevice, "query the axes of",
     "check that the path names an event device (/dev/input/eventN)"},
    {TPortTrouble::AxesMissing, "use",
     "the device has no X and Y axes; give the game port's device with --joystick{n}=PATH"},
    {TPortTrouble::NoSecondPair, "use",
     "it is joystick 1's device and has no rudder and throttle axes for joystick 2; connect a "
     "second joystick or give its device with --joystick2=PATH"},
    {TPortTrouble::ReadFailed, "read the game port", "waiting for the device to come back"},
};

// The table is looked up by position: one entry per trouble, in the enum's order.
constexpr bool TroubleTextsInOrder() {
    for (std::size_t i = 0; i < std::size(TroubleTexts); ++i)
        if (static_cast<std::size_t>(TroubleTexts[i].situation) != i) return false;
    return std::size(TroubleTexts) == static_cast<std::size_t>(TPortTrouble::ReadFailed) + 1;
}
static_assert(TroubleTextsInOrder());

std::string TroubleText(TPortTrouble situation, unsigned id, const std::string& path, int err) {
    const TTroubleText& entry = TroubleTexts[static_cast<std::size_t>(situation)];
    std::string advice(entry.advice);
    if (const std::size_t at = advice.find("{n}"); at != std::string::npos)
        advice.replace(at, 3, std::to_string(id + 1));
    return sys::Describe(entry.action, path, err) + "; " + advice;
}

bool HasBit(const unsigned long* bits, unsigned bit) {
    constexpr unsigned perWord = 8 * sizeof(unsigned long);
    return (bits[bit / perWord] >> (bit % perWord)) & 1UL;
}

/// The event node of /dev/input/jsN's input device, through sysfs; empty
/// when there is no such joystick.
std::string EventNodeOfJoystick(const TEvdevConfig& config, unsigned id) {
    const std::string deviceDir =
        config.sysfsRoot + "/class/input/js" + std::to_string(id) + "/device";
    DIR* dir = ::opendir(deviceDir.c_str());
    if (!dir) return {};
    std::string node;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("event", 0) == 0 && name.size() > 5) {
            node = config.devRoot + "/input/" + name;
            break;
        }
    }
    ::closedir(dir);
    return node;
}

class TEvdevPort final : public TJoystickService {
public:
    explicit TEvdevPort(TEvdevConfig config) : config_(std::move(config)) { WatchDeviceFolders(); }

    [[gnu::hot]] std::uint32_t GetPosEx(unsigned id, TJoyInfo& info) noexcept override {
        if (id > 1) return JOYERR_UNPLUGGED;
        Port& port = ports_[id];
        if (!port.fd) {
            const std::int64_t now = NowNs();
            // A closed port tries again once a second, and at once when a
            // device node has come or changed (a replug, udev's permissions).
            const bool nodesChanged = DeviceFoldersChanged();
            if (nodesChanged) ++generation_;
            if (port.tried && port.seenGeneration == generation_ &&
                now - port.lastAttempt < RetryIntervalNs)
                return JOYERR_NOCANDO;
            port.seenGeneration = generation_;
            port.tried = true;
            port.lastAttempt = now;
            try {
                if (!Open(id)) return JOYERR_UNPLUGGED;
            } catch (...) { // out of memory while building a path or a message, or the sink threw
                return JOYERR_UNPLUGGED;
            }
        }
        input_absinfo x{}, y{};
        if (::ioctl(port.fd.get(), EVIOCGABS(port.axisX), &x) < 0 ||
            ::ioctl(port.fd.get(), EVIOCGABS(port.axisY), &y) < 0) {
            const int err = errno;
            try {
                Report(id, TPortTrouble::ReadFailed, port.path, err);
            } catch (...) { // out of memory, or the sink threw: the poll's answer stands
            }
            port.fd.reset();
            port.lastAttempt = NowNs();
            return JOYERR_UNPLUGGED;
        }
        info.dwXpos = static_cast<std::uint32_t>(x.value);
        info.dwYpos = static_cast<std::uint32_t>(y.value);
        port.report.Forget(); // a new failure is worth saying again
        return JOYERR_NOERROR;
    }

private:
    struct Port {
        sys::UniqueFd fd;
        std::string path;
        unsigned axisX = ABS_X;
        unsigned axisY = ABS_Y;
        bool tried = false;
        std::int64_t lastAttempt = 0;
        std::uint64_t seenGeneration = 0;
        sys::TToldOnce report;
    };

    /// The node joystick id reads, and whether it is the same device as id 0's.
    std::string NodeFor(unsigned id) const {
        if (!config_.paths[id].empty()) return config_.paths[id];
        std::string node = EventNodeOfJoystick(config_, id);
        // The analog game-port driver makes one device with four axes: the
        // second joystick is then the first one's rudder and throttle.
        if (node.empty() && id == 1) node = NodeFor(0);
        return node;
    }

    static bool SameDevice(const std::string& a, const std::string& b) {
        struct stat sa;
        struct stat sb;
        if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
            return false;
        return sa.st_rdev == sb.st_rdev && sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
    }

    bool Open(unsigned id) {
        Port& port = ports_[id];
        port.path = NodeFor(id);
        if (port.path.empty()) {
            Report(id, TPortTrouble::NotFound, "/dev/input/js" + std::to_string(id), ENODEV);
            return false;
        }
        sys::UniqueFd fd(sys::RetryEintr(
            [&] { return ::open(port.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
        if (!fd) {
            const int err = errno;
            const bool denied = err == EACCES || err == EPERM;
            Report(id, denied ? TPortTrouble::PermissionDenied : TPortTrouble::OpenFailed,
                   port.path, err);
            return false;
        }
        unsigned long absBits[(ABS_MAX + 1 + 8 * sizeof(unsigned long) - 1) /
                              (8 * sizeof(unsigned long))] = {};
        if (::ioctl(fd.get(), EVIOCGBIT(EV_ABS, sizeof absBits), absBits) < 0) {
            Report(id, TPortTrouble::NotEventDevice, port.path, errno);
            return false;
        }
        // On the first joystick's device the second one is its rudder and
        // throttle, or nothing: its X and Y are the first joystick's.
        const bool sharesFirst = id == 1 && SameDevice(port.path, NodeFor(0));
        port.axisX = sharesFirst ? ABS_RUDDER : ABS_X;
        port.axisY = sharesFirst ? ABS_THROTTLE : ABS_Y;
        if (!HasBit(absBits, port.axisX) || !HasBit(absBits, port.axisY)) {
            Report(id, sharesFirst ? TPortTrouble::NoSecondPair : TPortTrouble::AxesMissing,
                   port.path, ENODEV);
            return false;
        }
        port.fd = std::move(fd);
        return true;
    }

    /// Tells the sink of joystick id's trouble once, not on every poll.
    void Report(unsigned id, TPortTrouble situation, const std::string& path, int err) {
        sys::TToldOnce::TSink sink;
        if (config_.troubleSink)
            sink = [this, situation, id](const std::string& text) {
                config_.troubleSink(situation, id, text);
            };
        ports_[id].report.Tell(TroubleText(situation, id, path, err), sink);
    }

    /// Watches the folders of the device nodes for nodes that come or
    /// change. Without inotify the once-a-second retry still finds them.
    void WatchDeviceFolders() noexcept {
        try {
            watch_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
            if (!watch_) return;
            std::string folders[3] = {config_.devRoot + "/input", {}, {}};
            for (std::size_t i = 0; i < 2; ++i) {
                const std::string& path = config_.paths[i];
                const std::size_t slash = path.rfind('/');
                if (slash != std::string::npos && slash > 0) folders[i + 1] = path.substr(0, slash);
            }
            bool watching = false;
            for (const std::string& folder : folders)
                if (!folder.empty() &&
                    ::inotify_add_watch(watch_.get(), folder.c_str(),
                                        IN_CREATE | IN_ATTRIB | IN_MOVED_TO) >= 0)
                    watching = true;
            // No folder to watch (none exists yet): the polls need not read an empty watch.
            if (!watching) watch_.reset();
        } catch (...) {
            watch_.reset();
        }
    }

    /// Drains the watch; true when anything happened in the folders.
    bool DeviceFoldersChanged() noexcept {
        if (!watch_) return false;
        bool changed = false;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n =
                sys::RetryEintr([&] { return ::read(watch_.get(), buffer, sizeof buffer); });
            if (n <= 0) return changed;
            changed = true;
        }
    }

    TEvdevConfig config_;
    std::array<Port, 2> ports_;
    sys::UniqueFd watch_;
    std::uint64_t generation_ = 0;
};

} // namespace

std::unique_ptr<TJoystickService> MakeEvdevService(TEvdevConfig config) {
    return std::make_unique<TEvdevPort>(std::move(config));
}

} // namespace Measure
