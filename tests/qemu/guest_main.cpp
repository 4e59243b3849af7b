// /init of the qemu test guest: checks the evdev joystick service against the real kernel's uinput,
// evdev and joydev.
#include "Measure.h"

#include "UniqueFd.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Measure;

namespace {

// Counts every Fail call, and main prints PASS only while this stays zero.
int Failures = 0;

// Stdout is flushed at once, so the line is out before a later fork copies the buffer or the guest
// powers off.
void Fail(const std::string& what) {
    ++Failures;
    std::printf("FAIL: %s\n", what.c_str());
    std::fflush(stdout);
}

/// A step the checks rely on went wrong; the scenario stops there.
struct TSetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The message is built by sys::Describe from action, path and err. Each scenario's catch turns the
// exception into a single Fail and moves on.
[[noreturn]] void SetupFailed(const std::string& action, const std::string& path, int err) {
    throw TSetupError(sys::Describe(action, path, err));
}

// Uses the monotonic clock, so the deadlines and intervals measured with it are not moved by
// wall-clock changes.
double Now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void Sleep(double seconds) {
    // Whole seconds and the fraction are split, so 1.3 becomes {1, 300000000} ns. A negative
    // argument yields a negative tv_nsec, and nanosleep then fails with EINVAL at once, so an
    // overdue tick does not sleep.
    timespec ts{time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
    // On EINTR, nanosleep writes the remaining time back into ts, so the retry sleeps only what is
    // left.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool Exists(const std::string& path) {
    struct stat st {};
    // lstat is used, so a dangling symlink counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

/// Waits up to two seconds for path to appear (present) or vanish.
bool WaitFor(const std::string& path, bool present) {
    // Polls every 10 ms. false is returned only once the deadline has passed with the path still
    // in the wrong state.
    const double deadline = Now() + 2.0;
    while (Exists(path) != present) {
        if (Now() > deadline) return false;
        Sleep(0.01);
    }
    return true;
}

/// Entries of dir whose names start with prefix.
std::vector<std::string> ListPrefixed(const std::string& dir, const std::string& prefix) {
    // A name must be longer than prefix, so a bare "event" entry is not listed. An empty prefix
    // lists every entry, "." and ".." included.
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) SetupFailed("list", dir, errno);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > prefix.size() && name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// ---------------------------------------------------------------- the guest system

void Mount(const char* source, const char* target, const char* type) {
    // An existing directory is accepted, so mount points already present in the initramfs work.
    if (::mkdir(target, 0755) != 0 && errno != EEXIST) SetupFailed("create", target, errno);
    if (::mount(source, target, type, 0, nullptr) != 0)
        SetupFailed("mount " + std::string(type) + " on", target, errno);
}

/// The kernel gave /init no console (the initramfs has no /dev); take devtmpfs's.
void OpenConsole() {
    // Without a console there is nowhere to print, so the function returns quietly.
    const int fd = ::open("/dev/console", O_RDWR | O_NOCTTY);
    if (fd < 0) return;
    for (int target = 0; target <= 2; ++target)
        if (fd != target) ::dup2(fd, target);
    // The original descriptor is closed only when it is not one of 0 to 2, which now hold copies
    // of it.
    if (fd > 2) ::close(fd);
    // Line buffering makes each finished line reach the console immediately.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("\n"); // the firmware may have left a line unfinished
}

void LoadModule(const std::string& name, const char* parameters = "") {
    const std::string path = "/modules/" + name + ".ko";
    sys::UniqueFd fd(sys::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) SetupFailed("open", path, errno);
    // EEXIST means the module is already loaded and counts as success. parameters is passed as the
    // module's option string.
    if (::syscall(SYS_finit_module, fd.get(), parameters, 0) != 0 && errno != EEXIST)
        SetupFailed("load the module", path, errno);
}

// ---------------------------------------------------------------- game ports made with uinput

/// The four resistive axes of a game port: X1, Y1, X2, Y2.
constexpr std::array<unsigned, 4> PortAxes = {ABS_X, ABS_Y, ABS_RUDDER, ABS_THROTTLE};
// The names run parallel to PortAxes and appear only in failure messages.
constexpr std::array<const char*, 4> AxisNames = {"X", "Y", "RUDDER", "THROTTLE"};
using TAxisValues = std::array<int, 4>;

/// What a game-port device offers besides its axes, and how it names itself.
struct TDeviceShape {
    // An empty list keeps EV_KEY off the device entirely (see Plug).
    std::vector<unsigned> buttons = {BTN_TRIGGER, BTN_THUMB};
    std::uint16_t vendor = 0x7e57;
    const char* name = nullptr; ///< nullptr: "Pemla test game port (N axes)"
    const char* phys = nullptr; ///< nullptr: none, as uinput leaves it
};

/// A uinput device shaped like a game-port joystick with two or four axes.
class TGamePort {
public:
    // Plugs at once. If Plug throws, the constructor fails, the destructor does not run, and only
    // the members are destroyed.
    TGamePort(bool fourAxes, const TAxisValues& values, TDeviceShape shape = {})
        : fourAxes_(fourAxes), shape_(std::move(shape)) {
        Plug(values);
    }
    // A destructor must not throw, so an Unplug failure is recorded as a Fail instead.
    ~TGamePort() {
        try {
            Unplug();
        } catch (const TSetupError& e) {
            Fail(std::string("cleanup: ") + e.what());
        }
    }
    // Each object owns one uinput descriptor and the device made through it, so copies are
    // disallowed.
    TGamePort(const TGamePort&) = delete;
    TGamePort& operator=(const TGamePort&) = delete;

    int AxisCount() const { return fourAxes_ ? 4 : 2; }

    /// Creates the device with values as the axes' initial positions.
    void Plug(const TAxisValues& values) {
        // Capabilities, axes and identity are set before UI_DEV_CREATE, which uinput requires. The
        // sysfs lookup afterwards needs exactly one eventN and one jsN, and jsN exists only if
        // joydev took the device. Plug may be called again after Unplug to replug.
        fd_ = sys::UniqueFd(sys::RetryEintr(
            [] { return ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC); }));
        if (!fd_) SetupFailed("open", "/dev/uinput", errno);
        if (!shape_.buttons.empty()) Ioctl(UI_SET_EVBIT, EV_KEY);
        for (unsigned button : shape_.buttons)
            Ioctl(UI_SET_KEYBIT, int(button));
        Ioctl(UI_SET_EVBIT, EV_ABS);
        if (shape_.phys && ::ioctl(fd_.get(), UI_SET_PHYS, shape_.phys) != 0)
            SetupFailed("name the phys of", "/dev/uinput", errno);
        // Only the first two axes are registered on a two-axis device. Every axis ranges from 0 to
        // 0x7fffffff, so the top round of Positions fits.
        for (int a = 0; a < AxisCount(); ++a) {
            Ioctl(UI_SET_ABSBIT, PortAxes[a]);
            uinput_abs_setup abs{};
            abs.code = PortAxes[a];
            abs.absinfo.value = values[a];
            abs.absinfo.minimum = 0;
            abs.absinfo.maximum = 0x7fffffff;
            if (::ioctl(fd_.get(), UI_ABS_SETUP, &abs) != 0)
                SetupFailed("set up an axis of", "/dev/uinput", errno);
        }
        uinput_setup setup{};
        setup.id.bustype = BUS_GAMEPORT;
        setup.id.vendor = shape_.vendor;
        // The product id carries the axis count, 4 or 2.
        setup.id.product = fourAxes_ ? 4 : 2;
        if (shape_.name)
            std::snprintf(setup.name, sizeof setup.name, "%s", shape_.name);
        else
            std::snprintf(setup.name, sizeof setup.name, "Pemla test game port (%d axes)",
                          AxisCount());
        if (::ioctl(fd_.get(), UI_DEV_SETUP, &setup) != 0)
            SetupFailed("set up", "/dev/uinput", errno);
        if (::ioctl(fd_.get(), UI_DEV_CREATE) != 0)
            SetupFailed("create a device with", "/dev/uinput", errno);
        char name[64] = {};
        // One byte less than the buffer is passed, so the zero-filled last byte always terminates
        // the name.
        if (::ioctl(fd_.get(), UI_GET_SYSNAME(sizeof name - 1), name) < 0)
            SetupFailed("ask the name of the device made by", "/dev/uinput", errno);
        sysDir_ = std::string("/sys/class/input/") + name;
        const auto events = ListPrefixed(sysDir_, "event");
        const auto joysticks = ListPrefixed(sysDir_, "js");
        // Exactly one node of each kind is required, so eventNode and joystick are unambiguous.
        if (events.size() != 1) throw TSetupError(sysDir_ + " has no single event node");
        if (joysticks.size() != 1)
            throw TSetupError(sysDir_ + " has no joystick node: joydev did not take it");
        eventNode = "/dev/input/" + events[0];
        eventSysDir = sysDir_ + "/" + events[0];
        joystick = joysticks[0];
        // The sysfs entry can exist before devtmpfs shows the node, so the wait makes the node
        // openable for the checks that follow.
        if (!WaitFor(eventNode, true)) throw TSetupError(eventNode + " did not appear");
    }

    /// Destroys the device, as pulling the plug does.
    void Unplug() {
        // After an earlier Unplug this does nothing, so the destructor is harmless following an
        // explicit Unplug.
        if (!fd_) return;
        const int rc = ::ioctl(fd_.get(), UI_DEV_DESTROY);
        // errno is saved before fd_.reset, because closing could overwrite it.
        const int err = errno;
        // fd_ is released before any throw, so a repeated Unplug is a no-op.
        fd_.reset();
        if (rc != 0) SetupFailed("destroy the device of", "/dev/uinput", err);
        // The wait for the sysfs directory to disappear lets the next device reuse js0 and the
        // same numbers.
        if (!WaitFor(sysDir_, false))
            throw TSetupError(sysDir_ + " stayed after the device was destroyed");
    }

    /// Moves every axis to its value as the driver does: EV_ABS events, then SYN_REPORT.
    void Set(const TAxisValues& values) {
        // Only the axes the device has are written, so a two-axis port ignores values[2] and
        // values[3].
        for (int a = 0; a < AxisCount(); ++a)
            Emit(EV_ABS, PortAxes[a], values[a]);
        // SYN_REPORT closes the batch, so readers see all axes move together.
        Emit(EV_SYN, SYN_REPORT, 0);
    }

    // These fields are filled by each Plug and name the newest device.
    std::string eventNode;   ///< /dev/input/eventN
    std::string eventSysDir; ///< /sys/class/input/inputM/eventN
    std::string joystick;    ///< jsN

private:
    void Ioctl(unsigned long request, int arg) {
        if (::ioctl(fd_.get(), request, arg) != 0)
            SetupFailed("set up a capability of", "/dev/uinput", errno);
    }
    void Emit(unsigned type, unsigned code, int value) {
        input_event ev{};
        ev.type = static_cast<std::uint16_t>(type);
        ev.code = static_cast<std::uint16_t>(code);
        ev.value = value;
        const ssize_t n = sys::RetryEintr([&] { return ::write(fd_.get(), &ev, sizeof ev); });
        // A short write is reported as EIO, since errno says nothing in that case.
        if (n != static_cast<ssize_t>(sizeof ev))
            SetupFailed("send an event to", "/dev/uinput", n < 0 ? errno : EIO);
    }

    bool fourAxes_;
    TDeviceShape shape_;
    sys::UniqueFd fd_;
    std::string sysDir_;
};

/// Distinct positions for every device, axis and round; the last round is near the top of the
/// 32-bit range.
TAxisValues Positions(int device, int round) {
    // round must be 0 to 2. Positions(1, 2) gives 2147480100, 2147480110, 2147480120 and
    // 2147480130, the last still below INT_MAX (2147483647).
    constexpr std::array<int, 3> RoundBase = {1000, 250000, 2147480000};
    TAxisValues v{};
    for (int a = 0; a < 4; ++a)
        v[a] = RoundBase[round] + device * 100 + a * 10;
    return v;
}

using TPorts = std::vector<std::unique_ptr<TGamePort>>;

TPorts PlugAll(const std::vector<bool>& fourAxes) {
    // Devices are plugged in order, and device d must become jsd, because the case tables name
    // devices by js number.
    TPorts ports;
    for (std::size_t d = 0; d < fourAxes.size(); ++d) {
        ports.push_back(std::make_unique<TGamePort>(fourAxes[d], Positions(int(d), 0)));
        // If the check throws, ports is destroyed during unwinding, which unplugs the devices
        // already made.
        if (ports.back()->joystick != "js" + std::to_string(d))
            throw TSetupError("device " + std::to_string(d) + " became " + ports.back()->joystick +
                              ", not js" + std::to_string(d));
    }
    return ports;
}

/// Where joystick id should read from: a device and its pair of axes, or nothing.
struct TExpect {
    // device indexes the same list as TCase::fourAxes.
    int device;      ///< -1: every poll fails
    bool secondPair; ///< RUDDER/THROTTLE instead of X/Y
};

/// Polls id once and checks it against expect; what says which scenario this is.
void CheckPoll(TJoystickService& service, unsigned id, const TExpect& expect,
               const TAxisValues& values, const std::string& what) {
    TJoyInfo info{};
    // The sentinel keeps a success that leaves the fields unwritten from passing as a zero
    // reading.
    info.dwXpos = info.dwYpos = 0xdeadbeef;
    const std::uint32_t rc = service.GetPosEx(id, info);
    const std::string prefix = what + ": id " + std::to_string(id) + ": ";
    // When no joystick is expected, only the return code is checked.
    if (expect.device < 0) {
        if (rc == JOYERR_NOERROR)
            Fail(prefix + "poll succeeded (x " + std::to_string(info.dwXpos) +
                 ") where there is no such joystick");
        return;
    }
    if (rc != JOYERR_NOERROR) {
        Fail(prefix + "poll failed with " + std::to_string(rc));
        return;
    }
    // secondPair reads axes 2 and 3. One 4-axis port at round 0 gives id 1 the pair (1020, 1030).
    const int ax = expect.secondPair ? 2 : 0;
    const std::uint32_t wantX = static_cast<std::uint32_t>(values[ax]);
    const std::uint32_t wantY = static_cast<std::uint32_t>(values[ax + 1]);
    if (info.dwXpos != wantX || info.dwYpos != wantY)
        Fail(prefix + "read (" + std::to_string(info.dwXpos) + ", " + std::to_string(info.dwYpos) +
             "), want " + AxisNames[ax] + "/" + AxisNames[ax + 1] + " of device " +
             std::to_string(expect.device) + " (" + std::to_string(wantX) + ", " +
             std::to_string(wantY) + ")");
}

// ---------------------------------------------------------------- scenarios

/// Which joystick each id reads, with and without explicit paths; readings follow the axes.
void CheckMapping() {
    struct TCase {
        const char* name;
        std::vector<bool> fourAxes; ///< one entry per device, js0 first
        std::array<int, 2> pathOf;  ///< config.paths[id] = that device's event node; -1: found
                                    ///< through sysfs; -2: a missing node
        std::array<TExpect, 2> expect;
    };
    // A 4-axis port serves both ids, one pair each. Two devices give each id the first pair of its
    // own device. "explicit path to a missing node" expects both ids to fail.
    const std::vector<TCase> cases = {
        {"two 2-axis joysticks", {false, false}, {-1, -1}, {{{0, false}, {1, false}}}},
        {"one 4-axis game port", {true}, {-1, -1}, {{{0, false}, {0, true}}}},
        {"one 2-axis joystick", {false}, {-1, -1}, {{{0, false}, {-1, false}}}},
        {"two 4-axis joysticks", {true, true}, {-1, -1}, {{{0, false}, {1, false}}}},
        {"explicit paths, crossed", {false, false}, {1, 0}, {{{1, false}, {0, false}}}},
        {"explicit path for id 0 to js1's 2-axis device",
         {false, false},
         {1, -1},
         {{{1, false}, {-1, false}}}},
        {"explicit path to a 4-axis game port", {true}, {0, -1}, {{{0, false}, {0, true}}}},
        {"explicit path to a missing node", {false}, {-2, -1}, {{{-1, false}, {-1, false}}}},
    };
    // Each case has its own try, so a setup error costs one Fail. Its ports are unplugged at the
    // end of the iteration, and the next case's devices can again be js0 and js1.
    for (const TCase& c : cases) {
        try {
            TPorts ports = PlugAll(c.fourAxes);
            TEvdevConfig config;
            // A negative pathOf other than -2 leaves config.paths[id] as the default config has
            // it.
            for (unsigned id = 0; id < 2; ++id)
                if (c.pathOf[id] >= 0)
                    config.paths[id] = ports[c.pathOf[id]]->eventNode;
                else if (c.pathOf[id] == -2)
                    config.paths[id] = "/dev/input/no-such-node";
            // The service is made after the devices exist and config is filled in.
            auto service = MakeEvdevService(config);
            // Round 0 checks the values given at plug time. Rounds 1 and 2 move every device with
            // Set first, and round 2 uses values near the top of the 32-bit range.
            for (int round = 0; round < 3; ++round) {
                if (round > 0)
                    for (std::size_t d = 0; d < ports.size(); ++d)
                        ports[d]->Set(Positions(int(d), round));
                for (unsigned id = 0; id < 2; ++id) {
                    const TExpect& e = c.expect[id];
                    // A failing expectation carries zeros, and CheckPoll never reads them.
                    const TAxisValues values =
                        e.device >= 0 ? Positions(e.device, round) : TAxisValues{};
                    CheckPoll(*service, id, e, values,
                              std::string(c.name) + ", round " + std::to_string(round));
                }
            }
        } catch (const TSetupError& e) {
            Fail(std::string(c.name) + ": setup: " + e.what());
        }
    }
}

/// Pulling the plug fails the polls; plugging it back in brings them back after the retry second.
void CheckUnplugReplug() {
    const std::string name = "unplug and replug";
    // One 4-axis port: id 0 reads X/Y and id 1 reads RUDDER/THROTTLE of the same device.
    const std::array<TExpect, 2> expect = {{{0, false}, {0, true}}};
    try {
        TGamePort port(true, Positions(0, 0));
        // An empty config means no explicit paths.
        auto service = MakeEvdevService({});
        for (unsigned id = 0; id < 2; ++id)
            CheckPoll(*service, id, expect[id], Positions(0, 0), name + ", before");

        // Unplugging waits for the sysfs directory to go, so the polls below run with the device
        // truly gone.
        port.Unplug();
        for (unsigned id = 0; id < 2; ++id)
            CheckPoll(*service, id, {-1, false}, {}, name + ", unplugged");
        // While nothing changes in /dev/input, a closed port tries again at
        // most once a second; the polls in between do not try.
        int attempts = 0;
        // Polls every 50 ms for 2.5 s and counts any result other than JOYERR_NOCANDO as an open
        // attempt. A one-second retry lands two or three times in that window, depending on its
        // phase.
        const double absentFrom = Now();
        while (Now() < absentFrom + 2.5) {
            TJoyInfo info{};
            const std::uint32_t rc = service->GetPosEx(0, info);
            if (rc == JOYERR_NOERROR) Fail(name + ": a poll succeeded with the device unplugged");
            if (rc != JOYERR_NOCANDO) ++attempts;
            Sleep(0.05);
        }
        std::printf("%s: %d open attempts in 2.5 s while unplugged\n", name.c_str(), attempts);
        if (attempts < 2 || attempts > 3)
            Fail(name + ": " + std::to_string(attempts) +
                 " open attempts in 2.5 s while unplugged; expected one a second");

        port.Plug(Positions(1, 0)); // new positions prove that the new device is read
        // Replugging must give js0 again, which holds only because Unplug waited for the old
        // device to vanish.
        if (port.joystick != "js0")
            throw TSetupError("the replugged device became " + port.joystick);
        const double pluggedAt = Now();
        // -1 marks an id that has not yet polled successfully.
        std::array<double, 2> recoveredAt = {-1, -1};
        // Each id is polled until its first success, for at most 3 s in total.
        while (Now() < pluggedAt + 3.0 && (recoveredAt[0] < 0 || recoveredAt[1] < 0)) {
            for (unsigned id = 0; id < 2; ++id) {
                if (recoveredAt[id] >= 0) continue;
                TJoyInfo info{};
                if (service->GetPosEx(id, info) == JOYERR_NOERROR) recoveredAt[id] = Now();
            }
            Sleep(0.05);
        }
        for (unsigned id = 0; id < 2; ++id) {
            const std::string prefix = name + ": id " + std::to_string(id) + ": ";
            if (recoveredAt[id] < 0) {
                Fail(prefix + "no successful poll within 3 s of the replug");
                continue;
            }
            // The new node is noticed at once, not at the next one-second retry.
            if (recoveredAt[id] - pluggedAt > 0.5)
                Fail(prefix + "reopened " + std::to_string(recoveredAt[id] - pluggedAt) +
                     " s after the replug; expected at the next poll");
            std::printf("%s: id %u back %.2f s after the replug\n", name.c_str(), id,
                        recoveredAt[id] - pluggedAt);
        }
        // The values expected here are Positions(1, 0), given at replug, so old readings would not
        // match.
        for (unsigned id = 0; id < 2; ++id)
            CheckPoll(*service, id, expect[id], Positions(1, 0), name + ", replugged");
        // Moving the replugged device shows that the service follows the new device's events, not
        // only its initial state.
        port.Set(Positions(1, 1));
        for (unsigned id = 0; id < 2; ++id)
            CheckPoll(*service, id, expect[id], Positions(1, 1), name + ", replugged and moved");
    } catch (const TSetupError& e) {
        Fail(name + ": setup: " + e.what());
    }
}

/// Counts the lines of text that contain needle.
int LinesWith(const std::string& text, const std::string& needle) {
    // A last line without '\n' still counts, and a trailing '\n' adds no empty line. Empty text
    // gives 0.
    int count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.substr(start, end - start).find(needle) != std::string::npos) ++count;
        start = end + 1;
    }
    return count;
}

/// A user who may not read the node: the poll fails and stderr says once what to do.
/// The whole program's view of a game port that goes away and comes back:
/// real 100 ms ticks and the readout every sixteenth, as the window runs them.
void CheckTitleThroughReplug() {
    const std::string name = "title through unplug and replug";
    try {
        // Every channel is reset first, then UpdateJoyUse and PrepareSampling run in that order
        // before the first tick.
        for (auto& k : JoyInit::Kanavat)
            k = JoyInit::DefaultChannel(true);
        JoyInit::UpdateJoyUse();
        Measure::PrepareSampling();
        TGamePort port(true, {12500, 12500, 12500, 12500}); // 25 °C on every axis
        auto service = MakeEvdevService({});
        // The service is passed by raw pointer. It is cleared again before service goes out of
        // scope.
        Measure::SetJoystickService(service.get());
        /// The title of the last readout.
        struct {
            std::string title;
        } view;
        const std::string known = "   25   25   25   25 \u00B0C";
        const std::string failed = "  ???  ???  ???  ??? \u00B0C";
        // Runs ticks until the title reads want; returns when, or -1.
        auto tickUntil = [&](const std::string& want, double seconds) {
            // Ticks are scheduled at start + 0.1 s steps, not 0.1 s after each tick's work, so
            // they do not drift. A late tick makes Sleep return at once. The title changes only
            // when SampleTick returns true, and view.title keeps the last one for messages.
            const double start = Now();
            double next = start;
            while (Now() < start + seconds) {
                if (Measure::SampleTick(JoyInit::Kanavat)) {
                    view.title = Measure::Readout(JoyInit::Kanavat).title;
                    if (view.title == want) return Now();
                }
                next += 0.1;
                Sleep(next - Now());
            }
            return -1.0;
        };
        // Sixteen 100 ms ticks make one readout every 1.6 s, so 6 s allows several.
        if (tickUntil(known, 6) < 0) Fail(name + ": title '" + view.title + "' before the unplug");
        port.Unplug();
        if (tickUntil(failed, 3) < 0)
            Fail(name + ": title '" + view.title + "' with the port gone");
        Sleep(1.3); // gone a while: the next regular retry is not imminent
        port.Plug({12500, 12500, 12500, 12500});
        const double back = Now();
        // Allowing 2 s covers one 1.6 s readout period after the port returns, plus some slack.
        const double shown = tickUntil(known, 4);
        if (shown < 0)
            Fail(name + ": title '" + view.title + "' 4 s after the port came back");
        else if (shown - back > 2.0)
            Fail(name + ": temperatures came back " + std::to_string(shown - back) +
                 " s after the port");
        else
            std::printf("%s: temperatures back %.2f s after the port\n", name.c_str(),
                        shown - back);
        // This runs before service is destroyed at the end of this block.
        Measure::SetJoystickService(nullptr);
    } catch (const TSetupError& e) {
        Fail(name + ": setup: " + e.what());
    }
}

void CheckPermission() {
    // Used as both the user and group id of the child.
    constexpr uid_t Nobody = 65534;
    constexpr int Polls = 3;
    struct TCase {
        const char* name;
        mode_t mode;
        bool readable;
    };
    // 0644 should let all three polls succeed. 0600 should fail every poll and print the stderr
    // advice exactly once.
    const TCase cases[] = {
        {"node readable by everyone (0644)", 0644, true},
        {"node readable by root only (0600)", 0600, false},
    };
    for (const TCase& c : cases) {
        const std::string name = std::string("permission, ") + c.name;
        try {
            TGamePort port(false, Positions(0, 0));
            if (::chmod(port.eventNode.c_str(), c.mode) != 0)
                SetupFailed("chmod", port.eventNode, errno);
            int pipeFds[2];
            // The pipe carries the child's stderr to the parent.
            if (::pipe2(pipeFds, O_CLOEXEC) != 0) SetupFailed("create", "a pipe", errno);
            sys::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
            // Flushing before fork keeps buffered output from being printed twice, once by each
            // process.
            std::fflush(stdout);
            const pid_t child = ::fork();
            if (child < 0) SetupFailed("fork", "the unprivileged poller", errno);
            if (child == 0) {
                // Exit status: how many polls succeeded, or 100 and up for what went wrong.
                if (::dup2(writeEnd.get(), STDERR_FILENO) < 0) ::_exit(100);
                // Groups and gid are dropped before the uid, because after setuid the process
                // could no longer change them.
                if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
                    ::_exit(101);
                // Checks that the privileges were actually dropped before polling.
                if (::geteuid() != Nobody) ::_exit(102);
                auto service = MakeEvdevService({});
                int succeeded = 0;
                for (int i = 0; i < Polls; ++i) {
                    if (i > 0) Sleep(1.1); // every poll is a new attempt to open
                    TJoyInfo info{};
                    if (service->GetPosEx(0, info) == JOYERR_NOERROR) {
                        // A success reading the wrong position exits 103, separate from the poll
                        // counts 0 to 3.
                        if (info.dwXpos != std::uint32_t(Positions(0, 0)[0])) ::_exit(103);
                        ++succeeded;
                    }
                }
                // _exit skips stdio flushing, so stderr is flushed by hand.
                std::fflush(stderr);
                ::_exit(succeeded);
            }
            // The parent's write end is closed so that read returns EOF once the child exits.
            // Otherwise the loop would block forever.
            writeEnd.reset();
            std::string text;
            char buf[512];
            // The pipe is drained before waitpid, so a child filling the pipe cannot block while
            // the parent waits for it.
            for (;;) {
                const ssize_t n =
                    sys::RetryEintr([&] { return ::read(readEnd.get(), buf, sizeof buf); });
                if (n <= 0) break;
                text.append(buf, std::size_t(n));
            }
            int status = 0;
            if (sys::RetryEintr([&] { return ::waitpid(child, &status, 0); }) != child)
                SetupFailed("wait for", "the unprivileged poller", errno);
            // Statuses of 100 and above are the child's own setup codes, not poll counts.
            if (!WIFEXITED(status) || WEXITSTATUS(status) >= 100) {
                Fail(name + ": the unprivileged poller ended with status " +
                     std::to_string(status));
                continue;
            }
            const int succeeded = WEXITSTATUS(status);
            const int wantSucceeded = c.readable ? Polls : 0;
            if (succeeded != wantSucceeded)
                Fail(name + ": " + std::to_string(succeeded) + " of " + std::to_string(Polls) +
                     " polls succeeded, want " + std::to_string(wantSucceeded));
            // Each phrase must appear on exactly one line when unreadable, and on none when
            // readable. Repeated polls must not repeat the message.
            const int denied = LinesWith(text, "Permission denied");
            const int advice = LinesWith(text, "udevadm trigger");
            const int naming = LinesWith(text, port.eventNode);
            const int wantOnce = c.readable ? 0 : 1;
            if (denied != wantOnce || advice != wantOnce || naming != wantOnce)
                Fail(name + ": stderr has " + std::to_string(denied) + " \"Permission denied\", " +
                     std::to_string(advice) + " \"udevadm trigger\" and " + std::to_string(naming) +
                     " \"" + port.eventNode + "\" lines over " + std::to_string(Polls) +
                     " polls, want " + std::to_string(wantOnce) + " each; it said: " + text);
        } catch (const TSetupError& e) {
            Fail(name + ": setup: " + e.what());
        }
    }
}

// ---------------------------------------------------------------- udev's view of a game port

/// Runs argv[0] with its output (both streams) returned; exit status in status.
std::string RunCapturing(const std::vector<const char*>& argv, int& status) {
    int pipeFds[2];
    // O_CLOEXEC closes the originals on exec, while the dup2 copies on 1 and 2 stay open in the
    // new program.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) SetupFailed("create", "a pipe", errno);
    sys::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) SetupFailed("fork for", argv[0], errno);
    if (child == 0) {
        // Both streams go into the same pipe, so their lines interleave in one string. A dup2
        // failure exits 126, and a failed execv exits 127.
        if (::dup2(writeEnd.get(), STDOUT_FILENO) < 0 || ::dup2(writeEnd.get(), STDERR_FILENO) < 0)
            ::_exit(126);
        // execv takes non-const char pointers and a null terminator.
        std::vector<char*> args;
        for (const char* a : argv)
            args.push_back(const_cast<char*>(a));
        args.push_back(nullptr);
        ::execv(argv[0], args.data());
        ::_exit(127);
    }
    writeEnd.reset();
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = sys::RetryEintr([&] { return ::read(readEnd.get(), buf, sizeof buf); });
        if (n <= 0) break;
        text.append(buf, std::size_t(n));
    }
    // status is the raw waitpid status, read by callers with WIFEXITED and WEXITSTATUS.
    if (sys::RetryEintr([&] { return ::waitpid(child, &status, 0); }) != child)
        SetupFailed("wait for", argv[0], errno);
    return text;
}

/// The lines of text that start with prefix.
std::string LinesStarting(const std::string& text, const std::string& prefix) {
    // Matching lines are joined, each followed by a space. "A=1\nB=2\nA=3" with prefix "A=" gives
    // "A=1 A=3 ", and no match gives "".
    std::string found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, prefix.size(), prefix) == 0)
            found += text.substr(start, end - start) + " ";
        start = end + 1;
    }
    return found;
}

/// Removes what udevadm recorded of earlier devices.
void ForgetUdevDatabase() {
    const std::string dir = "/run/udev/data";
    // A missing database directory means there is nothing to forget.
    if (!Exists(dir)) return;
    // The empty prefix lists "." and "..", which are skipped. ENOENT is tolerated if an entry
    // vanishes first.
    for (const std::string& entry : ListPrefixed(dir, ""))
        if (entry != "." && entry != ".." && ::unlink((dir + "/" + entry).c_str()) != 0 &&
            errno != ENOENT)
            SetupFailed("remove", dir + "/" + entry, errno);
}

/// What udev makes of a device shaped like the analog game-port driver's,
/// with systemd's own rules and with Pemla's: is it a joystick
/// (ID_INPUT_JOYSTICK, for which 70-uaccess.rules grants the seat's user
/// access), and does its event node get the uaccess tag? The run script puts
/// udevadm, systemd's input rules and Pemla's rule into the guest where the
/// host has them.
void CheckUdevAccess() {
    // The rule is moved between these two paths to test udev with and without it.
    constexpr const char* Udevadm = "/bin/udevadm";
    constexpr const char* OurRule = "/etc/udev/rules.d/70-pemla-gameport.rules";
    constexpr const char* RuleAside = "/etc/udev/70-pemla-gameport.rules.aside";
    // Without udevadm or the rule, this scenario is skipped, not failed.
    if (!Exists(Udevadm) || !Exists(OurRule)) {
        std::printf("udev: SKIPPED: the host has no udevadm (apt-get install udev)\n");
        return;
    }
    // The shapes differ only in buttons, vendor, name and phys. axesOnGamePort has no buttons but
    // a game-port phys, and axesElsewhere has neither.
    const TDeviceShape analogJoystick{{BTN_TRIGGER, BTN_THUMB, BTN_TOP, BTN_TOP2},
                                      0x0001,
                                      "Analog 4-axis 4-button joystick",
                                      "isa0201/gameport0/input0"};
    const TDeviceShape axesOnGamePort{
        {}, 0x0001, "Analog 2-axis joystick", "isa0201/gameport0/input0"};
    const TDeviceShape axesElsewhere{{}, 0x7e57, "Pemla test axes", nullptr};
    struct TCase {
        const char* name;
        bool fourAxes;
        TDeviceShape shape;
        bool joystick;           ///< udev's input_id classifies it as a joystick
        bool uaccessWithoutOurs; ///< systemd's rules alone grant the seat's user access
        bool uaccessWithOurs;
    };
    // Only "a game port with axes only" expects a different uaccess with and without Pemla's rule.
    // Both buttonless shapes expect no joystick classification.
    const TCase cases[] = {
        {"the test's own game port", true, TDeviceShape{}, true, true, true},
        {"the analog driver's usual device (4 axes, 4 buttons)", true, analogJoystick, true, true,
         true},
        {"a game port with axes only", false, axesOnGamePort, false, false, true},
        {"axes only, not on a game port", false, axesElsewhere, false, false, false},
    };
    for (const TCase& c : cases) {
        const std::string name = std::string("udev, ") + c.name;
        try {
            TGamePort port(c.fourAxes, Positions(0, 0), c.shape);
            for (const bool withOurs : {false, true}) {
                // The first pass moves the rule aside and the second moves it back. A failed
                // udevadm run only continues, so the restoring pass still runs.
                if (::rename(withOurs ? RuleAside : OurRule, withOurs ? OurRule : RuleAside) != 0)
                    SetupFailed("move aside", OurRule, errno);
                // Each run starts from no udev database: a device number used
                // before would otherwise bring back the tags of its last device.
                ForgetUdevDatabase();
                int status = 0;
                // udevadm test runs the rules for an add event on the event node's sysfs
                // directory, and its output is read instead of live udev state.
                const std::string out = RunCapturing(
                    {Udevadm, "test", "--action=add", port.eventSysDir.c_str()}, status);
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    Fail(name + ": udevadm test failed (status " + std::to_string(status) +
                         "): " + out.substr(0, 2000));
                    continue;
                }
                // Any line starting with ID_INPUT_JOYSTICK=1 counts as the joystick
                // classification.
                const bool joystick = LinesStarting(out, "ID_INPUT_JOYSTICK=1") != "";
                const std::string tags = LinesStarting(out, "CURRENT_TAGS=");
                // The colons on both sides match the whole tag only, not a longer tag that
                // contains the word.
                const bool uaccess = tags.find(":uaccess:") != std::string::npos;
                const bool want = withOurs ? c.uaccessWithOurs : c.uaccessWithoutOurs;
                const char* rules = withOurs ? "with Pemla's rule" : "systemd's rules alone";
                std::printf("%s, %s: %s, tags %s\n", name.c_str(), rules,
                            joystick ? "a joystick" : "no joystick",
                            tags.empty() ? "none" : tags.c_str());
                if (joystick != c.joystick)
                    Fail(name + ": udev says " + (joystick ? "" : "not ") + "a joystick");
                if (uaccess != want)
                    Fail(name + ", " + rules + ": uaccess " + (uaccess ? "given" : "missing"));
            }
        } catch (const TSetupError& e) {
            Fail(name + ": setup: " + e.what());
        }
    }
}

[[noreturn]] void PowerOff() {
    // Output is flushed and sync'd before reboot, which returns only when it fails.
    std::fflush(stdout);
    ::sync();
    ::reboot(RB_POWER_OFF);
    std::printf("FAIL: cannot power off: %s\n", std::strerror(errno));
    std::fflush(stdout);
    ::_exit(1); // the kernel panics and, with panic=-1 and -no-reboot, qemu stops
}

// ---------------------------------------------------------------- an I²C sensor read by the
// service

/// Writes text to a sysfs attribute in one write.
void WriteAttribute(const std::string& path, const std::string& text) {
    // A single write hands sysfs the whole command at once. A short write throws.
    sys::UniqueFd fd(sys::RetryEintr([&] { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); }));
    if (!fd) SetupFailed("open", path, errno);
    if (sys::RetryEintr([&] { return ::write(fd.get(), text.data(), text.size()); }) !=
        ssize_t(text.size()))
        SetupFailed("write '" + text + "' to", path, errno);
}

std::string ReadSmall(const std::string& path) {
    // An unreadable path yields an empty string, which the bus lookup treats as no match.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Sets the LM75's temperature register on the stub: the chip sends its high byte first, so an
/// SMBus word holds it swapped.
void SetLm75(int bus, int wholeDegrees, bool half, bool force) {
    char word[16];
    // High byte 0x80 for the half degree, low byte the whole degrees. 25 with half gives "0x8019".
    std::snprintf(word, sizeof word, "0x%02x%02x", half ? 0x80 : 0, wholeDegrees);
    const std::string busText = std::to_string(bus);
    std::vector<const char*> argv = {"/bin/i2cset", "-y"};
    if (force) argv.push_back("-f"); // the lm75 driver holds the address
    // These are the bus, the chip address given to i2c-stub, register 0x00, the word and i2cset's
    // word mode.
    for (const char* a : {busText.c_str(), "0x48", "0x00", static_cast<const char*>(word), "w"})
        argv.push_back(a);
    int status = 0;
    const std::string out = RunCapturing(argv, status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw TSetupError("i2cset " + busText + " 0x48 0x00 " + word + " w failed: " + out);
}

/// Brings the loopback interface up, so the service's metrics page can be fetched.
void LoopbackUp() {
    // The flags are read first, so IFF_UP is added without clearing the others.
    sys::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) SetupFailed("create", "a socket", errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0)
        SetupFailed("read the flags of", "lo", errno);
    request.ifr_flags = short(request.ifr_flags | IFF_UP);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) SetupFailed("bring up", "lo", errno);
}

/// The metrics page on 127.0.0.1:port, or empty where it cannot be had now.
std::string FetchMetrics(int port) {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Every failure returns empty, which callers treat as not ready yet and retry.
    if (!fd) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sys::RetryEintr([&] {
            return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        }) != 0)
        return {};
    // HTTP/1.0 makes the server close after its reply, so reading until EOF gets the whole page,
    // headers included.
    const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
    if (::write(fd.get(), request.data(), request.size()) != ssize_t(request.size())) return {};
    std::string page;
    char buf[4096];
    for (;;) {
        const ssize_t n = sys::RetryEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
        if (n <= 0) break;
        page.append(buf, std::size_t(n));
    }
    return page;
}

/// Waits up to seconds for the metrics page to satisfy ok; returns the last page.
template <typename F> bool WaitForPage(int port, double seconds, F ok, std::string& page) {
    const double end = Now() + seconds;
    // The do-while fetches at least once, even for a zero timeout, then every 0.2 s. page keeps
    // the last fetch for failure messages.
    do {
        page = FetchMetrics(port);
        if (ok(page)) return true;
        Sleep(0.2);
    } while (Now() < end);
    return false;
}

bool Has(const std::string& page, const std::string& line) {
    // Requiring the newline makes the match whole-line: "…} 27" matches "27\n" but not "27.5\n".
    return page.find(line + "\n") != std::string::npos;
}

/// pemla-headless reads an LM75 made on the kernel's I²C stub as channel 1: its value, "???" and
/// then "lost" when the device is removed, and the value again when it is made again.
void CheckSensorService() {
    // Missing tools make this check a skip, not a failure.
    if (!Exists("/bin/pemla-headless") || !Exists("/bin/i2cset") ||
        !Exists("/modules/i2c-stub.ko")) {
        std::printf("guest: no pemla-headless, i2cset or i2c-stub: sensor check skipped\n");
        return;
    }
    const double started = Now();
    LoadModule("i2c-dev");
    LoadModule("i2c-stub", "chip_addr=0x48");
    LoadModule("lm75");
    int bus = -1;
    // The stub adapter is found by its name. If several match, the last one listed wins, and its
    // number follows "i2c-".
    if (DIR* d = ::opendir("/sys/bus/i2c/devices")) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("i2c-", 0) == 0 &&
                ReadSmall("/sys/bus/i2c/devices/" + name + "/name").rfind("SMBus stub", 0) == 0)
                bus = std::stoi(name.substr(4));
        }
        ::closedir(d);
    }
    if (bus < 0) throw TSetupError("i2c-stub made no bus under /sys/bus/i2c/devices");
    const std::string adapter = "/sys/bus/i2c/devices/i2c-" + std::to_string(bus);
    // The device directory is named after the bus and the address, so bus 3 gives "3-0048".
    const std::string device = std::to_string(bus) + "-0048";
    if (!WaitFor("/dev/i2c-" + std::to_string(bus), true))
        throw TSetupError("/dev/i2c-" + std::to_string(bus) + " did not appear");
    // Set before the driver binds, so i2cset needs no -f. The value is 25.5 °C.
    SetLm75(bus, 25, true, false); // 25.5 °C
    WriteAttribute(adapter + "/new_device", "lm75 0x48");
    // The hwmon directory appearing shows that the lm75 driver bound to the new device.
    if (!WaitFor("/sys/bus/i2c/devices/" + device + "/hwmon", true))
        throw TSetupError("the lm75 on " + adapter + " made no hwmon");

    const int port = 9330;
    {
        // The inner block closes the file before the service starts and reads it.
        std::ofstream ini("/tmp/pemla.INI");
        ini << "[KANAVA1]\nUse=1\nSource=hwmon:" << device << "/temp1\n[METRICS]\nListen=" << port
            << "\n";
    }
    LoopbackUp();
    // The service's stderr goes to a file, so failure messages and the missing-source check can
    // read it later.
    const sys::UniqueFd errors(
        ::open("/tmp/headless.err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!errors) SetupFailed("create", "/tmp/headless.err", errno);
    std::fflush(stdout);
    const pid_t service = ::fork();
    if (service < 0) SetupFailed("fork for", "pemla-headless", errno);
    // The child redirects stderr, points HOME and XDG_DATA_HOME under /tmp, and then execs the
    // service. A failed exec exits 127.
    if (service == 0) {
        ::dup2(errors.get(), STDERR_FILENO);
        ::setenv("HOME", "/tmp", 1);
        ::setenv("XDG_DATA_HOME", "/tmp/data", 1);
        char* const argv[] = {const_cast<char*>("/bin/pemla-headless"),
                              const_cast<char*>("--settings=/tmp/pemla.INI"), nullptr};
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    // These are prefixes of the metric lines. Has adds the value and checks for the newline after
    // it.
    const std::string channel = "{channel=\"1\"";
    const std::string value = "pemla_temperature_celsius" + channel + "} ";
    const std::string state = "pemla_alarm_state" + channel + ",state=";
    std::string page;
    // The first wait is 20 s, since it also covers the service starting.
    if (!WaitForPage(
            port, 20, [&](const std::string& p) { return Has(p, value + "25.5"); }, page))
        Fail("sensor: the service never showed 25.5 °C of the LM75; its page:\n" + page +
             "\nits standard error:\n" + ReadSmall("/tmp/headless.err"));
    // -f is needed now because the lm75 driver holds the address.
    SetLm75(bus, 27, false, true);
    if (!WaitForPage(
            port, 10, [&](const std::string& p) { return Has(p, value + "27"); }, page))
        Fail("sensor: a new register value did not show as 27 °C; its page:\n" + page);

    // Removing the device makes the hwmon source disappear under the running service.
    WriteAttribute(adapter + "/delete_device", "0x48");
    if (!WaitForPage(
            port, 10,
            [&](const std::string& p) {
                // "???": no temperature, the alarm state kept until lost.
                return Has(p, state + "\"normal\"} 1") && p.find(value) == std::string::npos;
            },
            page))
        Fail("sensor: the removed LM75 did not show as a failed reading; its page:\n" + page);
    if (!WaitForPage(
            port, 15, [&](const std::string& p) { return Has(p, state + "\"lost\"} 1"); }, page))
        Fail("sensor: the removed LM75 was not lost after 5 readouts; its page:\n" + page);
    // stderr must name the configured source, so a user can tell which input went missing.
    const std::string said = ReadSmall("/tmp/headless.err");
    if (said.find("hwmon:" + device + "/temp1") == std::string::npos)
        Fail("sensor: the service did not name the missing source; it said: " + said);

    // The remade device must show 27, the last value written to the stub's register, with the
    // state back to normal.
    WriteAttribute(adapter + "/new_device", "lm75 0x48");
    if (!WaitForPage(
            port, 10,
            [&](const std::string& p) {
                return Has(p, value + "27") && Has(p, state + "\"normal\"} 1");
            },
            page))
        Fail("sensor: the LM75 made again did not bring its value back; its page:\n" + page);

    ::kill(service, SIGTERM);
    // After SIGTERM the service must exit normally with status 0.
    int status = 0;
    if (sys::RetryEintr([&] { return ::waitpid(service, &status, 0); }) != service)
        SetupFailed("wait for", "pemla-headless", errno);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("sensor: pemla-headless ended with status " + std::to_string(status) +
             "; it said: " + ReadSmall("/tmp/headless.err"));
    std::printf("guest: sensor check took %.1f s\n", Now() - started);
}

} // namespace

int main() {
    try {
        // devtmpfs is mounted first, since OpenConsole needs /dev/console and nothing can be
        // printed before it.
        Mount("devtmpfs", "/dev", "devtmpfs");
        OpenConsole();
        Mount("proc", "/proc", "proc");
        Mount("sysfs", "/sys", "sysfs");
        // evdev, joydev and uinput must be loaded before any TGamePort, because Plug needs event
        // and js nodes from them.
        for (const char* module : {"evdev", "joydev", "uinput"})
            LoadModule(module);
        if (!WaitFor("/dev/uinput", true)) throw TSetupError("/dev/uinput did not appear");
        // The uptime line only reports how long boot took. A missing /proc/uptime is ignored.
        if (FILE* uptime = std::fopen("/proc/uptime", "r")) {
            double seconds = 0;
            if (std::fscanf(uptime, "%lf", &seconds) == 1)
                std::printf("guest: checks start %.2f s after boot\n", seconds);
            std::fclose(uptime);
        }
    } catch (const std::exception& e) {
        Fail(std::string("guest setup: ") + e.what());
        // A failed setup leaves nothing to test, so the guest powers off at once with the failure
        // printed.
        PowerOff();
    }
    // Scenarios catch their own TSetupError. Any other exception ends the remaining game-port
    // scenarios.
    try {
        CheckMapping();
        CheckUnplugReplug();
        CheckTitleThroughReplug();
        CheckPermission();
        CheckUdevAccess();
    } catch (const std::exception& e) {
        Fail(std::string("unexpected error: ") + e.what());
    }
    // The sensor check has its own try, so it runs even after an unexpected error in the scenarios
    // above.
    try {
        CheckSensorService();
    } catch (const std::exception& e) {
        Fail(std::string("unexpected error: ") + e.what());
    }
    if (Failures == 0)
        std::printf("PASS\n");
    else
        std::printf("%d checks failed\n", Failures);
    // PowerOff never returns, so main ends here.
    PowerOff();
}
