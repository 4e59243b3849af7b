// A sysfs root of a test's own, laid out as the kernel lays it out: devices/… and
// class/hwmon/hwmonN links into them.
#pragma once

#include "TempDir.h"

#include <filesystem>
#include <string>

/// A sysfs root with devices/… and class/hwmon/hwmonN links into them.
class TSysfs {
public:
    /// Adds hwmonN for the device folder devicePath (under devices/), named chip; a
    /// device link where withDevice. Returns the hwmon folder.
    std::filesystem::path AddHwmon(int n, const std::string& devicePath, const std::string& chip,
                                   bool withDevice = true) {
        const std::string hwmon = "hwmon" + std::to_string(n);
        const std::filesystem::path folder = dir.Path() / "devices" / devicePath / "hwmon" / hwmon;
        std::filesystem::create_directories(folder);
        WriteText((folder / "name").string(), chip + "\n");
        if (withDevice)
            std::filesystem::create_directory_symlink(
                "../../../" + std::filesystem::path(devicePath).filename().string(),
                folder / "device");
        std::filesystem::create_directories(dir.Path() / "class/hwmon");
        std::filesystem::create_directory_symlink("../../devices/" + devicePath + "/hwmon/" + hwmon,
                                                  dir.Path() / "class/hwmon" / hwmon);
        return folder;
    }
    void RemoveHwmon(int n, const std::string& devicePath) {
        std::filesystem::remove(dir.Path() / "class/hwmon" / ("hwmon" + std::to_string(n)));
        std::filesystem::remove_all(dir.Path() / "devices" / devicePath / "hwmon");
    }
    static void SetInput(const std::filesystem::path& hwmon, int k, const std::string& text) {
        WriteText((hwmon / ("temp" + std::to_string(k) + "_input")).string(), text);
    }
    std::string Root() const { return dir.Path().string(); }

    TempDir dir;
};
