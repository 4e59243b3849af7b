// The state payload, the topics and Home Assistant's discovery documents, and what each
// connection is sent of a snapshot.
#include "MqttParts.h"

#include "History.h"

#include <nlohmann/json.hpp>

#include <limits>

#ifndef PEMLA_VERSION
// Used when the build defines no version; it appears as sw_version in each device block.
#define PEMLA_VERSION "0"
#endif

namespace Mqtt {

// Formats the temperature the way the history log does, so the MQTT payload carries the same
// digits as the log. No value gives UnknownPayload.
std::string ValueText(std::optional<double> celsius) {
    if (!celsius) return std::string(UnknownPayload);
    // The log's own field: the line's first value, between its first two commas.
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    // Only the first of the four values is real. The other three are NaN and the time is 0, and
    // only the first value's field is cut out of the line.
    const std::string line = History::FormatLine(History::TLine{0, {*celsius, NaN, NaN, NaN}});
    const std::size_t first = line.find(',');
    const std::size_t second = line.find(',', first + 1);
    std::string field = line.substr(first + 1, second - first - 1);
    // An empty field, a value the log writes as blank, is published as unknown too.
    if (field.empty()) return std::string(UnknownPayload);
    return field;
}

namespace detail {

// statusTopic_ is "<topic>/status". Both discovery documents name it as their availability topic.
TDiscovery::TDiscovery(const TSettings& settings, std::string hostName, std::string machineId)
    : settings_(settings), hostName_(std::move(hostName)), machineId_(std::move(machineId)),
      statusTopic_(settings_.topic + "/status") {}

std::string TDiscovery::ChannelTopic(int channel) const {
    // Channel 0 maps to "<topic>/kanava1".
    return settings_.topic + "/kanava" + std::to_string(channel + 1);
}

std::string TDiscovery::ObjectId(int channel) const {
    // Putting machineId_ in the id keeps the entities of different machines on one broker apart.
    return "pemla_" + machineId_ + "_kanava" + std::to_string(channel + 1);
}

std::string TDiscovery::ConfigTopic(std::string_view component, int channel) const {
    // With prefix "homeassistant", ConfigTopic("sensor", 0) gives
    // "homeassistant/sensor/pemla_<machineId>_kanava1/config".
    return settings_.discoveryPrefix + "/" + std::string(component) + "/" + ObjectId(channel) +
           "/config";
}

namespace {

/// A JSON document as text; text that is not UTF-8 is replaced, never thrown about.
std::string Dump(const nlohmann::json& document) {
    // Indent -1 gives compact output, and ensure_ascii false keeps non-ASCII as UTF-8. The replace
    // handler turns invalid bytes into U+FFFD, so a host name that is not UTF-8 cannot throw here.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json DeviceOf(const std::string& machineId, const std::string& hostName) {
    // Both documents carry the same identifiers, so Home Assistant groups a channel's temperature
    // and alarm under one device.
    return {
        {"identifiers", {"pemla_" + machineId}},
        {"name", "Pemla " + hostName},
        {"model", "Pemla game-port thermometer"},
        {"sw_version", PEMLA_VERSION},
    };
}

} // namespace

std::string TDiscovery::SensorConfig(int channel) const {
    const nlohmann::json o{
        {"name", "Kanava " + std::to_string(channel + 1)},
        {"unique_id", ObjectId(channel)},
        {"state_topic", ChannelTopic(channel)},
        {"device_class", "temperature"},
        {"state_class", "measurement"},
        {"unit_of_measurement", "\u00B0C"},
        {"suggested_display_precision", 1},
        {"availability_topic", statusTopic_},
        {"device", DeviceOf(machineId_, hostName_)},
    };
    return Dump(o);
}

std::string TDiscovery::AlarmConfig(int channel) const {
    // The value_template maps the alarm payloads low, high and lost to ON and normal to OFF.
    const nlohmann::json o{
        {"name", "Kanava " + std::to_string(channel + 1) + " h\u00E4lytys"},
        {"unique_id", ObjectId(channel) + "_alarm"},
        {"state_topic", ChannelTopic(channel) + "/alarm"},
        {"device_class", "problem"},
        {"payload_on", "ON"},
        {"payload_off", "OFF"},
        // "unknown" (and anything else) as Home Assistant's own unknown.
        {"value_template", "{{ 'ON' if value in ('low', 'high', 'lost') else "
                           "('OFF' if value == 'normal' else 'None') }}"},
        {"availability_topic", statusTopic_},
        {"device", DeviceOf(machineId_, hostName_)},
    };
    return Dump(o);
}

void TOutbox::Connected(const TSend& send) {
    // Only with discovery off: an empty payload on each of the eight config topics withdraws
    // documents that an earlier run with discovery on may have left.
    if (discovery_) return;
    for (int i = 0; i < 4; ++i)
        for (const char* component : {"sensor", "binary_sensor"})
            send(names_.ConfigTopic(component, i), {});
}

TOutbox::TOutbox(const TDiscovery& names, bool discovery, std::chrono::milliseconds refresh)
    : names_(names), discovery_(discovery), refresh_(refresh) {}

namespace {

/// The alarm payload of a channel in use. Off there is a channel just switched on, not yet
/// judged (a failing joystick stays so for LostAfter readouts): unknown, so that the last run's
/// state does not stand meanwhile.
std::string_view AlarmText(Alarms::TState state) {
    return Alarms::StateName(state == Alarms::TState::Off ? Alarms::TState::Unknown : state);
}

} // namespace

// Sends only what differs from the sent_ record. Each record is updated only when send returns
// true, so a failed send is tried again on the next Sync.
void TOutbox::Sync(const TSnapshot& snapshot, Clock::time_point now, const TSend& send) {
    for (int i = 0; i < 4; ++i) {
        const TChannel& c = snapshot[static_cast<std::size_t>(i)];
        TSent& s = sent_[static_cast<std::size_t>(i)];
        if (discovery_) {
            // s.sensor starts out unknown, so the first Sync on a connection sends a document, or
            // an empty one, whatever the channel's state.
            const bool sensor = c.use;
            if (s.sensor != sensor && send(names_.ConfigTopic("sensor", i),
                                           sensor ? names_.SensorConfig(i) : std::string()))
                s.sensor = sensor;
            // An alarm entity is offered only for a channel in use that has limits. Losing the
            // limits sends an empty config, which removes it.
            const bool binary = c.use && c.hasLimits;
            if (s.binary != binary && send(names_.ConfigTopic("binary_sensor", i),
                                           binary ? names_.AlarmConfig(i) : std::string()))
                s.binary = binary;
        }
        const std::string topic = names_.ChannelTopic(i);
        if (c.use) {
            s.states = true;
            const std::string value = ValueText(c.celsius);
            // With refresh at 60 s and a steady 21.5, the value is resent once 60 s have passed
            // since valueAt, even though it has not changed.
            if ((value != s.value || now - s.valueAt >= refresh_) && send(topic, value)) {
                s.value = value;
                s.valueAt = now;
            }
            const std::string_view alarm = AlarmText(c.alarm);
            if (alarm != s.alarm && send(topic + "/alarm", alarm)) s.alarm = alarm;
        } else if (s.states != false) {
            if (send(topic, "") && send(topic + "/alarm", "")) s.states = false;
            // Cleared even when a send failed, so the value and alarm go out again the next time
            // the channel is in use.
            s.value.clear();
            s.alarm.clear();
        }
    }
}

} // namespace detail

} // namespace Mqtt
