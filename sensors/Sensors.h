// The face of sensors/: the kernel's temperature sensors (hwmon) as channel sources, plain C++
// without Qt.
//
// Here: a channel's source as the settings file names it ("gameport" or
// "hwmon:<device>/temp<K>"), the sensors found under a sysfs root with the
// names that survive a reboot, and the reader that reads the sensor channels
// once per readout on a thread of its own, so that a slow sensor (a DS18B20
// takes about 750 ms) never holds up the 100 ms tick.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Sensors {

/// Where a channel's temperature comes from.
struct TSource {
    enum class TKind : std::uint8_t {
        GamePort, ///< the game port's axis (an empty value, or "gameport")
        Hwmon,    ///< a hwmon temperature input
        Invalid,  ///< a value that is neither
    };
    TKind kind = TKind::GamePort;
    std::string device; ///< Hwmon: the device's name, as in "0-0048"
    int input = 0;      ///< Hwmon: K of tempK_input, 1 or more

    friend bool operator==(const TSource&, const TSource&) = default;
};

/// Reads a Source value: empty or "gameport" (any case, spaces around allowed) is
/// the game port; "hwmon:<device>/temp<K>" with a device name free of '/' and
/// K a whole number from 1 is a sensor; anything else is Invalid.
TSource ParseSource(std::string_view text);

/// The Source value naming a sensor: "hwmon:<device>/temp<K>".
std::string SourceName(std::string_view device, int input);

/// The sysfs root sensors are looked for under: $PEMLA_SYSFS where it is set and
/// not empty, else "/sys".
std::string SysfsRoot();

/// One temperature input the kernel shows.
struct TSensor {
    std::string source; ///< its Source value, "hwmon:<device>/temp<K>"
    std::string device; ///< the basename of the hwmon's device link, else the chip's name
    std::string chip;   ///< the hwmon's name file ("lm75", "w1_slave_temp"); may be empty
    std::string label;  ///< tempK_label where there is one, else empty
    int input = 0;      ///< K
    std::string path;   ///< the tempK_input file, its links resolved

    friend bool operator==(const TSensor&, const TSensor&) = default;
};

/// Every tempK_input under <sysfsRoot>/class/hwmon, ordered by device and K.
/// Where two hwmons without a device share a name, the first in the kernel's
/// numbering keeps it. An unreadable or missing folder gives none; never throws
/// for what sysfs holds.
std::vector<TSensor> Discover(const std::string& sysfsRoot);

/// The sensor that source names under sysfsRoot now, if any.
std::optional<TSensor> Find(const std::string& sysfsRoot, const TSource& source);

/// One reading of a temperature input.
struct TRead {
    bool ok = false;
    std::int32_t millidegrees = 0; ///< ok: the value read
    int error = 0;                 ///< not ok: the errno, or EINVAL for text that is no number
};

/// Reads a tempK_input file once: a whole number of millidegrees Celsius.
TRead ReadInput(const std::string& path) noexcept;

/// How a list of sources shows a sensor: its device, its label (or "temp<K>" where it
/// has none) and its value, as in "0-0048 temp1 25.5 °C". No read yet ("…"), or a
/// failed one ("???"), shows as such.
std::string ChoiceText(const TSensor& sensor, const std::optional<TRead>& read);

/// A sensor channel's value as one readout takes it.
struct TReading {
    enum class TKind : std::uint8_t {
        GamePort, ///< the channel reads the game port: no sensor here
        Failed,   ///< no value: the sensor is not found, its read failed or did not come back
        Value,    ///< millidegrees holds the temperature
    };
    TKind kind = TKind::GamePort;
    std::int32_t millidegrees = 0;
    /// Value: this readout's value is the previous one, as this round's read was not back.
    bool kept = false;

    friend bool operator==(const TReading&, const TReading&) = default;
};

/// Reads the sensor channels on a thread of its own. Each call of Readout takes
/// what the round started at the previous call found and starts the next round,
/// in which the thread reads every sensor channel once, in channel order. One thread
/// wakes once per readout whatever the number of sensors (1-Wire reads share one bus
/// anyway); so a read stuck in the kernel holds up the channels read after it as
/// well, which then keep their reading for one readout and fail until it returns.
class TReader {
public:
    /// Told what keeps a channel (0 to 3) from its sensor, from the reader's thread:
    /// "cannot <action> <what>: <reason>; <what the user can do>". Each text comes
    /// once, and again only after the channel has read a value or its text has
    /// changed; an empty text says that the channel's trouble is over (it read a value,
    /// or its source changed). Empty sink: "pemla: <text>" on standard error.
    using TTroubleSink = std::function<void(int channel, const std::string& text)>;

    /// Starts the thread; no channel has a sensor yet.
    explicit TReader(std::string sysfsRoot, TTroubleSink sink = {});
    /// Ends the thread. A read still stuck in the kernel is left to finish on its
    /// own (the thread then ends); this returns at once.
    ~TReader();
    TReader(const TReader&) = delete;
    TReader& operator=(const TReader&) = delete;

    /// Sets each channel's Source value (empty or "gameport": the game port) and
    /// starts a round at once, so that the next Readout has the new sensors' values.
    /// A channel whose source changes reads as Failed until its first value.
    void SetSources(const std::array<std::string, 4>& sources);

    /// At each readout: a channel whose read of the last round is back reads as it
    /// found (Value, or Failed after a failed read or a sensor not found); one whose
    /// read is not back keeps its previous reading for this readout, and is Failed
    /// when it is not back by the next one either. Then the next round starts.
    /// Never waits on a read and allocates nothing; with no sensor channel it wakes
    /// no thread.
    const std::array<TReading, 4>& Readout() noexcept;

    /// The readings Readout last gave.
    const std::array<TReading, 4>& Readings() const noexcept { return readings_; }

    /// Waits until the thread has finished the round last started, or until the
    /// time is up; returns whether it finished. For tests and tools that must know.
    bool WaitRound(std::chrono::milliseconds timeout);

private:
    struct TShared;
    std::shared_ptr<TShared> shared_;
    std::thread thread_;
    std::array<TReading, 4> readings_{};
    std::array<int, 4> missed_{};
    bool any_ = false; ///< a channel has a sensor
};

} // namespace Sensors
