// pemla-metrics.so: the metrics endpoint as a module the program loads where [METRICS] asks for it.
#include "Export.h"
#include "Metrics.h"
#include "Text.h"

namespace {

class TMetricsExport final : public Export::TExport {
public:
    TMetricsExport(const Metrics::TSettings& settings, const char* version,
                   const char* settingsFile)
        : exporter_(settings, version, settingsFile) {}

    void Publish(const Export::TReadout& readout) noexcept override {
        exporter_.Publish(Metrics::SnapshotOf(readout));
    }
    std::string Trouble() const override { return exporter_.Trouble(); }

private:
    Metrics::TExporter exporter_;
};

} // namespace

extern "C" Export::TExport* PemlaMakeExport(int abi, const char* settingsFile,
                                             const char* version) {
    if (abi != Export::ExportAbi) return nullptr;
    // Nothing thrown here reaches the program: the exporter never throws, and running out of
    // memory before it is made is said and leaves the metrics off.
    try {
        const Metrics::TSettings settings = Metrics::ReadSettings(settingsFile);
        if (!settings.listen && settings.error.empty()) return nullptr;
        return new TMetricsExport(settings, version, settingsFile);
    } catch (const std::exception& e) {
        sys::Say(std::string("the metrics are not served: ") + e.what());
        return nullptr;
    }
}
