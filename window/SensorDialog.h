// The "Anturit" dialog: where each channel takes its temperature from, saved with OK.
#pragma once

#include "Sensors.h"

#include <QDialog>
#include <array>
#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QTimer;

namespace Window {

/// Per channel a choice of "Peliportti" or one of the sensors found under a sysfs
/// root, each shown with its device, label and current value; "OK" and "Peruuta".
/// The choices are named SensorSource1 to SensorSource4; an item's data is its
/// Source value (empty: the game port).
class TSensorDialog final : public QDialog {
    Q_OBJECT
public:
    /// sysfsRoot: where the sensors are looked for (Sensors::SysfsRoot()).
    TSensorDialog(QWidget* parent, std::string sysfsRoot);
    ~TSensorDialog() override;

    /// Lists the sensors found now and selects each channel's source from sources.
    /// A source not found now stays listed under its own name, so OK keeps it.
    /// The values are read off the event loop (a DS18B20 takes 750 ms) and fill
    /// in as they come; until then a sensor shows "…".
    void Load(const std::array<std::string, 4>& sources);

    /// The Source values chosen: empty for "Peliportti".
    std::array<std::string, 4> Chosen() const;

    /// Whether every listed sensor's value has been read.
    bool ValuesRead() const;

    /// "OK": saves the chosen sources with the channel table and limits in one step,
    /// keeps them as JoyInit::Sources (with the joystick flags) only when that save
    /// succeeded, and closes; a failed save is told through the handlers' error
    /// boundary with the dialog left open and Changed as it was.
    void OkClick();

private:
    struct TValues;
    void ShowValues();

    std::string sysfsRoot_;
    std::array<QComboBox*, 4> choices_{};
    std::vector<Sensors::TSensor> sensors_;
    std::shared_ptr<TValues> values_;
    QTimer* poll_ = nullptr;
};

} // namespace Window
