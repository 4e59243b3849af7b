// The face of measure/, Pemla's measuring side in plain C++ without Qt:
//  - sampling: the 100 ms tick that polls the joysticks into a 32-reading ring per channel;
//  - readout: every sixteenth tick, each channel's window sum turned into a temperature and shown;
//  - joystick services: the Linux game port through the kernel's event devices, and a
//    simulated port with a thermistor on each axis.
// Which channels are in use and their calibration come from the table handed to the tick and
// the readout (a snapshot of the settings); a channel whose source is a kernel sensor takes
// the reading its reader (sensors/) gave the readout instead of the game port's. A readout is
// a plain value (TReadout) that the caller passes on. The rest of measure/ (its .cpp files, and
// namespace detail here) is internal.
#pragma once

#include "JoyInit.h"
#include "Sensors.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
    /// text for the user: "joystick <n>: cannot <action> <path>: <reason>;
    /// <what the user can do>", or "joysticks 1 and 2: ..." for a device both
    /// read (the second joystick falling back to the first one's device).
    /// Each text comes once, and again only when it changes or after a poll
    /// of that joystick has succeeded; a device's trouble already told for
    /// the other joystick is not told again. Called from within GetPosEx;
    /// what it throws is dropped. Empty: "pemla: <text>" on standard error.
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

/// The channel table the tick and the readout go by: which channels are in use and their
/// calibration. A snapshot of the program's settings, owned by whoever samples.
using TChannelTable = std::array<JoyInit::TKanava, 4>;

/// One 100 ms tick: polls the joysticks of the channels in use in table, stores their
/// readings and advances TickCount. Returns true when the readout is due (TickCount a
/// multiple of 16). Allocates nothing. A channel that reads a sensor is handed here with
/// Use cleared (SamplingTable), so that a joystick only sensor channels name is not polled.
bool SampleTick(const TChannelTable& table) noexcept;

/// The sensor readings of a readout: channel i reads a sensor where sensors[i].kind is not
/// GamePort.
using TSensorReadings = std::array<Sensors::TReading, 4>;

/// table as SampleTick takes it: Use cleared on each channel that reads a sensor in sensors.
TChannelTable SamplingTable(const TChannelTable& table, const TSensorReadings& sensors) noexcept;

// ---------------------------------------------------------------- readout

/// Shown where the joystick failed.
inline constexpr std::string_view FailedText = "???";
/// Shown where the calibration gives no temperature.
inline constexpr std::string_view UnknownText = "---";

/// A text of at most N bytes held in place, so that a readout is copied without allocating.
/// A longer text is cut at N bytes.
template <std::size_t N> class TFixedText {
public:
    TFixedText() = default;
    TFixedText(std::string_view text) { assign(text); }
    void assign(std::string_view text) {
        size_ = 0;
        append(text);
    }
    void append(std::string_view text) {
        const std::size_t n = std::min(text.size(), N - size_);
        text.copy(chars_.data() + size_, n);
        size_ = static_cast<std::uint8_t>(size_ + n);
    }
    std::string_view view() const { return {chars_.data(), size_}; }
    operator std::string_view() const { return view(); }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    friend bool operator==(const TFixedText& a, const TFixedText& b) {
        return a.view() == b.view();
    }
    friend bool operator==(const TFixedText& a, std::string_view b) { return a.view() == b; }

private:
    static_assert(N < 256);
    std::array<char, N> chars_{};
    std::uint8_t size_ = 0;
};
/// A channel's text: a temperature's digits, "???", "---", a raw value.
using TText = TFixedText<31>;

/// What a readout found on one channel. Kept general: a channel's value is a temperature
/// in °C worked out by its source, with the raw figure the source measured beside it.
struct TReading {
    enum class TKind : std::uint8_t {
        Off,     ///< the channel is not in use
        Failed,  ///< its source failed ("???")
        Unknown, ///< the source gives no temperature ("---")
        Value,   ///< celsius holds the temperature
    };
    TKind kind = TKind::Off;
    double celsius = 0;
    /// celsius in whole degrees as the row shows it (WholeDegrees); 0 unless kind is Value.
    std::int64_t degrees = 0;
    /// The source's own figure, where it gave one: a game-port channel's window sum,
    /// floored as the temperature's formula floors it; a sensor channel's millidegrees.
    std::optional<std::int32_t> raw = std::nullopt;
    /// The channel as the title, its row and the tray show it: FormatTemp's digits, "???"
    /// or "---"; empty while off.
    TText text = {};
    /// The raw figure as the row shows it beside the temperature: " 400000", " ?????".
    TText rawText = {};

    /// A Value reading of the temperature the calibration gave.
    static TReading Of(long double celsius);
};

/// One readout: every channel, and the title made of them. A plain value, copied without
/// allocating.
struct TReadout {
    std::array<TReading, 4> channels{};
    /// The application title: each channel in use's text after two spaces, then " °C".
    TFixedText<160> title;
    /// Joystick 1 and 2 answered their last poll (false for one not polled: no channel of
    /// it is in use, or each one in use reads a sensor).
    std::array<bool, 2> joystickUp{};
    /// The tick the readout fell on (TickCount then).
    std::int32_t tick = 0;
};

/// Rounds half away from zero and right-aligns to three characters, the
/// sign following the value: 25.4 " 25", -0.3 " -0", 1000 "1000".
std::string FormatTemp(long double celsius);
/// The whole degrees FormatTemp writes, as a number: 29.6 gives 30, -22.5
/// gives -23, -0.3 gives 0; beyond the range of int64 the nearest end of it.
std::int64_t WholeDegrees(long double celsius);

/// Turns every channel in use of table into its reading: a game-port channel from the
/// current window sums (Samples, Valid), a sensor channel from sensors[i] (Value: celsius
/// the millidegrees / 1000, raw the millidegrees; Failed: "???"). Allocates nothing.
TReadout Readout(const TChannelTable& table, const TSensorReadings& sensors = {}) noexcept;

/// Where a readout's rows are shown. Implemented by the main window.
class TRowView {
public:
    virtual ~TRowView() = default;
    /// Rows are updated (the window has been restored at least once).
    virtual bool RowsLive() const = 0;
    /// Edit i is writable and the user has clicked into it.
    virtual bool EditBeingTyped(int i) const = 0;
    virtual void SetPanelCaption(int i, std::string_view text) = 0;
    virtual void SetEditText(int i, std::string_view text) = 0;
};

/// Shows each channel in use of readout in its row, where the rows are live: the raw
/// figure as the caption, the text in the edit unless the user is typing there (a
/// failure is shown even then).
void ShowRows(const TReadout& readout, TRowView& view);

} // namespace Measure
