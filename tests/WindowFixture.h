// A main window on the offscreen platform, its settings file and log in a scratch folder, a
// settable game port, a clock the test may set for the log.
#pragma once

#include "FakePort.h"
#include "JoyInit.h"
#include "MainWindow.h"
#include "Measure.h"
#include "TempDir.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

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
        Window::SetErrorSink([this](const QString& m) { errors.push_back(m.toStdString()); });
        Window::SetApplicationTitle("Pemla");
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        Window::SetLogClock(clock);
        form = std::make_unique<Window::TMainWindow>();
        form->showMinimized();
    }
    void TearDown() override {
        form.reset();
        Measure::SetJoystickService(nullptr);
        Window::SetErrorSink({});
        Window::SetLogClock({});
    }
    /// Runs n ticks of the window's station, here on the test's thread: each readout's
    /// report is shown at once.
    void Ticks(int n) {
        for (int i = 0; i < n; ++i)
            form->Station().Tick();
    }
    void Restore() {
        form->showNormal();
        QApplication::processEvents();
    }
    static bool Shown(QWidget* w) { return w->isVisibleTo(w->parentWidget()); }
    /// The window's control (or action, or timer) of that object name.
    template <typename T = QWidget> T* Ctl(const QString& name) const {
        T* control = form->findChild<T*>(name);
        if (!control) throw std::runtime_error("the window has no " + name.toStdString());
        return control;
    }
    /// Channel i's row ("Kanava1" to "Kanava4") and its temperature edit ("Temp1" to "Temp4").
    QLabel* Row(int i) const { return Ctl<QLabel>(QStringLiteral("Kanava%1").arg(i + 1)); }
    QLineEdit* TempEdit(int i) const { return Ctl<QLineEdit>(QStringLiteral("Temp%1").arg(i + 1)); }
    const Window::TWizard& Wiz() const { return form->Wizard(); }
    std::string Title() const { return Window::ApplicationTitle().toStdString(); }

    TempDir dir;
    std::string ini = dir.File("pemla.INI");
    std::string dataHome = dir.File("data"); ///< XDG_DATA_HOME: the log is in data/pemla/log
    History::TClock clock;                   ///< the log's clock; empty: the system's
    TSettablePort port;
    std::vector<std::string> errors;
    std::unique_ptr<Window::TMainWindow> form;
};
