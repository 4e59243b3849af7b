// A main window on the offscreen platform, its settings file in a scratch folder, a settable game
// port.
#pragma once

#include "JoyInit.h"
#include "Measure.h"
#include "TempDir.h"
#include "Unit1.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

/// A game port whose raw positions the test sets; counts its polls.
class TSettablePort : public Measure::TJoystickService {
public:
    std::uint32_t GetPosEx(unsigned id, Measure::TJoyInfo& info) noexcept override {
        ++polls[id];
        if (failing[id]) return Measure::JOYERR_UNPLUGGED;
        info.dwXpos = raw[2 * id];
        info.dwYpos = raw[2 * id + 1];
        return Measure::JOYERR_NOERROR;
    }
    /// Sets every axis so that a full window sums to windowSum.
    void SetWindowSum(int axis, std::int32_t windowSum) {
        raw[axis] = static_cast<std::uint32_t>(windowSum / Measure::RingSize);
    }
    std::array<std::uint32_t, 4> raw{12500, 12500, 12500, 12500}; // 400000: 25 °C
    std::array<bool, 2> failing{};
    std::array<int, 2> polls{};
};

class WindowTest : public ::testing::Test {
protected:
    /// Writes the settings file, loads it and creates the window.
    void Start(const std::string& settings) {
        if (!settings.empty()) WriteText(ini, settings);
        StartWithoutFile();
    }
    void StartWithoutFile() {
        JoyInit::Changed = false;
        JoyInit::LoadSettings(ini);
        Measure::Valid = {};
        Measure::Samples = {};
        Measure::Primed = {};
        Measure::TickCount = 0;
        Measure::SetJoystickService(&port);
        Unit1::SetErrorSink([this](const QString& m) { errors.push_back(m.toStdString()); });
        Unit1::SetApplicationTitle("Pemla");
        form = std::make_unique<Unit1::TForm1>();
        form->showMinimized();
    }
    void TearDown() override {
        form.reset();
        Measure::SetJoystickService(nullptr);
        Unit1::SetErrorSink({});
    }
    /// Runs n timer ticks.
    void Ticks(int n) {
        for (int i = 0; i < n; ++i)
            form->OnTimer1();
    }
    void Restore() {
        form->showNormal();
        QApplication::processEvents();
    }
    static bool Shown(QWidget* w) { return w->isVisibleTo(w->parentWidget()); }
    std::string Title() const { return Unit1::ApplicationTitle().toStdString(); }

    TempDir dir;
    std::string ini = dir.File("pemla.INI");
    TSettablePort port;
    std::vector<std::string> errors;
    std::unique_ptr<Unit1::TForm1> form;
};
