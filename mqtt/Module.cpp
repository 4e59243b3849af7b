// pemla-mqtt.so: the MQTT publisher as a module the program loads where [MQTT] asks for it.
#include "Export.h"
#include "Mqtt.h"
#include "Text.h"

#include <cstdio>

namespace {

/// The publisher, or only why [MQTT] was refused.
class TMqttExport final : public Export::TExport {
public:
    explicit TMqttExport(std::string trouble) : trouble_(std::move(trouble)) {}
    explicit TMqttExport(Mqtt::TPublisher::TConfig config)
        : publisher_(std::make_unique<Mqtt::TPublisher>(std::move(config))) {}

    void Publish(const Export::TReadout& readout) noexcept override {
        if (publisher_) publisher_->Publish(Mqtt::SnapshotOf(readout));
    }
    std::string Trouble() const override { return publisher_ ? publisher_->Trouble() : trouble_; }

private:
    std::string trouble_;
    std::unique_ptr<Mqtt::TPublisher> publisher_;
};

} // namespace

extern "C" Export::TExport* PemlaMakeExport(int abi, const char* settingsFile, const char*) {
    if (abi != Export::ExportAbi) return nullptr;
    // Nothing thrown here reaches the program: what cannot be made is its trouble.
    std::string trouble;
    try {
        const std::string host = Mqtt::HostName();
        Mqtt::TSettingsRead read = Mqtt::ReadSettings(settingsFile, host);
        if (!read.error.empty()) {
            trouble = "MQTT: " + read.error;
        } else {
            if (!read.settings) return nullptr;
            Mqtt::TPublisher::TConfig config; // the defaults: a value at least every minute
            config.settings = std::move(*read.settings);
            config.hostName = host;
            return new TMqttExport(std::move(config));
        }
    } catch (const std::exception& e) {
        trouble = std::string("MQTT is off: ") + e.what();
    }
    sys::Say(trouble);
    try {
        return new TMqttExport(std::move(trouble));
    } catch (...) {
        return nullptr; // out of memory: said above
    }
}
