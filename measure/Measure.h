// The face of measure/, Pemla's measuring side in plain C++ without Qt:
//  - sampling: the 100 ms tick that polls the joysticks into a 32-reading ring per channel;
//  - readout: every sixteenth tick, each channel's window sum turned into a temperature and shown;
//  - joystick services: the Linux game port through the kernel's event devices, and a
//    simulated port with a thermistor on each axis.
// Which channels are in use and their calibration come from JoyInit's channel table. The rest of
// measure/ (its .cpp files, and namespace detail here) is internal.
#pragma once

#include "JoyInit.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Measure {

// ---------------------------------------------------------------- joystick service

/// The joystick record: the service fills the raw X and Y positions.
struct TJoyInfo {
    std::uint32_t dwXpos = 0;
    std::uint32_t dwYpos = 0;
};

inline constexpr std::uint32_t JOYERR_NOERROR = 0;
inline constexpr std::uint32_t JOYERR_NOCANDO = 166;   ///< not tried: waiting to retry
inline constexpr std::uint32_t JOYERR_UNPLUGGED = 167; ///< tried, and no device answered

/// Where raw axis positions come from.
class TJoystickService {
public:
    virtual ~TJoystickService() = default;
    /// Fills info.dwXpos and info.dwYpos with the raw positions of joystick
    /// id (0 or 1). Returns JOYERR_NOERROR on success, anything else on
    /// failure (then the positions are unspecified). Never throws.
    virtual std::uint32_t GetPosEx(unsigned id, TJoyInfo& info) noexcept = 0;
};

/// Makes service the one SampleTick polls (not owned; nullptr: every poll fails).
void SetJoystickService(TJoystickService* service) noexcept;

/// Why the Linux service could not read a joystick.
enum class TPortTrouble {
    NotFound,         ///< no path given and no /dev/input/jsN (nor js0 to share, for id 1)
    PermissionDenied, ///< the user may not open the device node
    OpenFailed,       ///< the node did not open otherwise (a given path that is not there)
    NotEventDevice,   ///< the node opened but answers no event-device query (a plain file)
    AxesMissing,      ///< the device has no X and Y axes
    NoSecondPair,     ///< id 1 shares id 0's device, which has no rudder and throttle axes
    ReadFailed,       ///< an open device stopped answering (unplugged)
};

/// Which device nodes the Linux service reads, and where it reports trouble.
struct TEvdevConfig {
    /// Event device node for joystick ids 0 and 1; empty: found through
    /// sysfs from /dev/input/js0 and js1. Where there is no js1 and js0's
    /// device has the rudder and throttle axes, id 1 reads those two.
    std::array<std::string, 2> paths;
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
    /// Told what kept a joystick (its id, 0 or 1) from being read, with a
    /// text for the user: "cannot <action> <path>: <reason>; <what the user
    /// can do>". Each text comes once, and again only when it changes or
    /// after a poll of that joystick has succeeded. Called from within
    /// GetPosEx; what it throws is dropped. Empty: "pemla: <text>" on
    /// standard error.
    std::function<void(TPortTrouble situation, unsigned joystick, const std::string& text)>
        troubleSink;
};

/// The Linux game port through the kernel's event devices (EVIOCGABS on
/// each poll). After a failure it tries to reopen once a second, and at the
/// next poll when a node in the device folders comes or changes; a poll
/// that did not try returns JOYERR_NOCANDO. Failures go to
/// config.troubleSink.
std::unique_ptr<TJoystickService> MakeEvdevService(TEvdevConfig config);

/// A game port with a thermistor on each axis. With the default
/// calibration (zero offset 200000, 200000 above it at 25 °C, B 3977) a full
/// window of an axis reads back exactly its temperature.
struct TSimulation {
    bool fixed = false;              ///< false: a slow drift near room temperature
    std::array<double, 4> celsius{}; ///< X1, Y1, X2, Y2 when fixed
    std::array<bool, 2> failing{};   ///< joystick 1 and 2 fail every poll
};
std::unique_ptr<TJoystickService> MakeSimulatedService(const TSimulation& simulation);

// ---------------------------------------------------------------- sampling

inline constexpr int RingSize = 32;
using TRing = std::array<std::int32_t, RingSize>;

namespace detail {
// The records the joysticks are polled into, and which field feeds which
// channel (X1, Y1, X2, Y2); set up by PrepareSampling.
extern TJoyInfo JoyInfo1;
extern TJoyInfo JoyInfo2;
extern std::array<std::uint32_t*, 4> AxisPtr;
} // namespace detail

/// The last poll of channel i's joystick succeeded.
extern std::array<bool, 4> Valid;
/// The last 32 readings of each channel; slot k was stored on a tick whose
/// TickCount was k modulo 32.
extern std::array<TRing, 4> Samples;
/// Ring i has held a reading. A ring's first reading fills all its slots,
/// so the first readout and a calibration step taken at once see a whole
/// window rather than a window half of zeros.
extern std::array<bool, 4> Primed;
/// Ticks so far; wraps as a 32-bit counter does.
extern std::int32_t TickCount;

/// Binds each channel to its joystick record's field and clears both records
/// to their request flags.
void PrepareSampling();

/// Sum of the first n entries of ring (n at most RingSize), wrapping as
/// 32-bit arithmetic does.
std::int32_t SumSamples(const TRing& ring, int n);

/// One 100 ms tick: polls the joysticks in use, stores their readings and
/// advances TickCount. Returns true when the readout is due (TickCount a
/// multiple of 16). Allocates nothing.
bool SampleTick() noexcept;

// ---------------------------------------------------------------- readout

/// What the readout writes to. Implemented by the main window.
class TReadoutView {
public:
    virtual ~TReadoutView() = default;
    /// Rows are updated (the window has been restored at least once).
    virtual bool RowsLive() const = 0;
    /// Edit i is writable and the user has clicked into it.
    virtual bool EditBeingTyped(int i) const = 0;
    virtual void SetPanelCaption(int i, std::string_view text) = 0;
    virtual void SetEditText(int i, std::string_view text) = 0;
    /// The text of channel i in use ("25", "???", "---"), every readout, in
    /// channel order and before SetTitle; whether the rows are live or not.
    virtual void SetChannelText(int i, std::string_view text) {
        (void)i;
        (void)text;
    }
    /// The application title: what the desktop shows for the program.
    virtual void SetTitle(std::string_view text) = 0;
};

/// Shown where the joystick failed.
inline constexpr std::string_view FailedText = "???";
/// Shown where the calibration gives no temperature.
inline constexpr std::string_view UnknownText = "---";

/// What the last readout found on one channel.
struct TReading {
    enum class TKind : std::uint8_t {
        Off,     ///< the channel is not in use
        Failed,  ///< its joystick failed ("???")
        Unknown, ///< the calibration gives no temperature ("---")
        Value,   ///< celsius holds the temperature
    };
    TKind kind = TKind::Off;
    double celsius = 0;
};
/// Each channel as the last readout found it, for what follows a readout
/// (alarms, the history log). Written by Readout without allocating.
extern std::array<TReading, 4> Readings;

/// The window sum of the channel last shown, floored as ComputeTemp floors it; read by the
/// readout itself for the row's caption.
extern std::int32_t LastSum;
/// The temperature of the channel last shown, NaN where none is known; read by the sampling tests.
extern long double TempValue;
/// The text of the channel last shown; read by the readout itself and the wizard tests.
extern std::string TempText;
/// The title of the last readout; read by the readout itself and the week-long benchmark.
extern std::string TitleText;

/// Rounds half away from zero and right-aligns to three characters, the
/// sign following the value: 25.4 " 25", -0.3 " -0", 1000 "1000".
std::string FormatTemp(long double celsius);

/// Turns every channel in use into its temperature and shows it.
void Readout(TReadoutView& view);

} // namespace Measure
