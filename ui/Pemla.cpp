// The program: loads the settings, reads the command line, and runs the main window.
#include "JoyInit.h"
#include "Measure.h"
#include "Options.h"
#include "Unit1.h"

#include <QApplication>
#include <cstdio>
#include <vector>

// Loads the settings, then parses the command line. A bad option prints the error and usage to
// stderr and exits with 2, while help and version print and exit with 0, all before any
// QApplication exists. Otherwise it installs the simulated or evdev joystick service, opens the
// form minimized with its tray icons, and runs the event loop. It clears the service before
// returning, while the local service is still alive.
int main(int argc, char** argv) {
    JoyInit::LoadSettings();

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const Unit1::TParsedOptions parsed = Unit1::ParseOptions(args);
    if (!parsed.options) {
        std::fprintf(stderr, "pemla: %s\n\n%s", parsed.error.c_str(), Unit1::Usage().c_str());
        return 2;
    }
    const Unit1::TOptions& options = *parsed.options;
    if (options.help) {
        std::fputs(Unit1::Usage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::puts("pemla " PEMLA_VERSION);
        return 0;
    }

    const auto service = options.simulate ? Measure::MakeSimulatedService(options.simulation)
                                          : Measure::MakeEvdevService(options.evdev);
    Measure::SetJoystickService(service.get());

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pemla"));
    Unit1::PrepareApplication();
    Unit1::SetApplicationTitle("Pemla");
    Unit1::TForm1 form;
    form.showMinimized();
    form.ShowTrayIcons();
    const int status = QApplication::exec();
    Measure::SetJoystickService(nullptr);
    return status;
}
