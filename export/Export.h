// The face of export/: what a readout export (a module the station loads) is, and the readout
// as it is handed over. Below the station: the modules include this, never the station.
#pragma once

#include "Alarms.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace Export {

/// One channel at a readout, as the exports take it.
struct TChannel {
    bool inUse = false;
    /// The temperature in °C; empty where there is none ("???", "---").
    std::optional<double> celsius;
    /// The source's raw figure (a window sum, floored as the formula floors it); empty
    /// where the source failed.
    std::optional<std::int32_t> raw;
    Alarms::TState alarm = Alarms::TState::Off;
    bool hasLimits = false; ///< a low or a high alarm limit is set

    friend bool operator==(const TChannel&, const TChannel&) = default;
};

/// A readout as the exports take it: plain data, made by the program, so that a module
/// reads none of the program's tables.
struct TReadout {
    std::array<TChannel, 4> channels{};
    /// Joystick 1 and 2 answered their last poll (false for one not polled).
    std::array<bool, 2> joystickUp{};

    friend bool operator==(const TReadout&, const TReadout&) = default;
};

/// An export: what a module makes for the settings file.
class TExport {
public:
    virtual ~TExport() = default;
    /// Hands over a readout; never waits on the network.
    virtual void Publish(const TReadout& readout) noexcept = 0;
    /// What keeps the export from working now; empty when nothing does.
    virtual std::string Trouble() const = 0;
};

/// A module's one entry point, named MakeExportSymbol and declared extern "C": the export
/// the settings file asks for, or nullptr where its section is off. abi is ExportAbi; a
/// module built for another returns nullptr.
using TMakeExport = TExport* (*)(int abi, const char* settingsFile, const char* version);
inline constexpr const char* MakeExportSymbol = "PemlaMakeExport";
inline constexpr int ExportAbi = 2;

} // namespace Export
