// The program: reads the command line, loads the settings, makes sure it is the only Pemla on
// them, and runs the main window.
#include "Activation.h"
#include "Application.h"
#include "Instance.h"
#include "JoyInit.h"
#include "MainWindow.h"
#include "Measure.h"
#include "Options.h"

#include "Text.h"
#include "UniqueFd.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

/// --headless: the service program beside this one takes over the same arguments, so that
/// a service loads neither Qt's widgets nor a display's libraries.
[[noreturn]] void RunHeadless(char** argv) {
    const std::string self = sys::ExecutablePath();
    const std::string program =
        self.empty() ? std::string("pemla-headless") : sys::FolderOf(self) + "/pemla-headless";
    ::execv(program.c_str(), argv);
    const int err = errno;
    sys::Say("cannot run " + program + ": " + std::strerror(err) + "; reinstall Pemla");
    std::exit(1);
}

/// Set when the event loop has ended the normal way. Until then, an exit is Qt's own: its
/// X11 plugin calls exit(1) when the connection to the X server breaks (the server died),
/// and nothing of the window is closed or saved on that way out.
bool EventLoopEnded = false;

/// Once the event loop has ended, what is left to do is Qt's and the window's teardown, which
/// waits on the session bus (Qt's bus thread, the tray items' connections): a bus that does
/// not answer would hold the exit up for good. The settings are saved by then; after this
/// long the program ends with the status it was going to end with.
constexpr std::chrono::seconds TeardownLimit{5};

void LimitTheTeardown(int status) {
    std::thread([status] {
        std::this_thread::sleep_for(TeardownLimit);
        std::fprintf(stderr, "pemla: the exit waited %lld s for the session bus; ending now\n",
                     static_cast<long long>(TeardownLimit.count()));
        std::_Exit(status);
    }).detach();
}

/// Saves what File, Exit would save, says so, and ends without running the rest of the
/// exit (the station's thread still runs; the objects it uses stay as they are).
void SaveWhenTheDisplayIsGone() {
    if (EventLoopEnded) return;
    if (!JoyInit::Changed) {
        std::fprintf(stderr, "pemla: the connection to the display broke; nothing to save\n");
    } else {
        try {
            JoyInit::SaveSettings();
            std::fprintf(stderr,
                         "pemla: the connection to the display broke; the settings were saved "
                         "to %s\n",
                         JoyInit::IniName.c_str());
        } catch (const JoyInit::EIniFileException& e) {
            std::fprintf(stderr,
                         "pemla: the connection to the display broke, and %s (%s); the settings "
                         "were not saved\n",
                         e.what(), e.reason().c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr,
                         "pemla: the connection to the display broke, and the settings were not "
                         "saved: %s\n",
                         e.what());
        }
    }
    std::_Exit(1); // as Qt would have ended
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--headless") RunHeadless(argv);
    // SIGTERM (logout, a service manager), SIGINT (Ctrl+C) and SIGHUP close the window as
    // File, Exit does, so the settings are saved: read from a signalfd on the event loop.
    const sys::UniqueFd termination = sys::TakeTerminationSignals();
    if (!termination) std::perror("pemla: cannot watch for SIGTERM");

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const Pemla::TParsedOptions parsed = Pemla::ParseOptions(args);
    if (!parsed.options) {
        std::fprintf(stderr, "pemla: %s\n\n%s", parsed.error.c_str(), Pemla::Usage().c_str());
        return 2;
    }
    const Pemla::TOptions& options = *parsed.options;
    Pemla::LoadSettings(options); // --settings=FILE, or beside the program or per user
    if (options.help || options.version) return Pemla::AnswerHelpOrVersion(options, PEMLA_VERSION);

    // Qt hands a window's pixels to the X server in shared memory and, before
    // drawing into it again, waits a round trip for the server to have read
    // them: a tray icon whose digits change would wait so at every readout.
    // Pemla's windows are small enough to send over the socket.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");
    // In a Wayland session, XWayland where there is one: a native Wayland client
    // cannot tell that its window is minimized nor bring it back by itself.
    // QT_QPA_PLATFORM=wayland (or -platform wayland) asks for Wayland itself.
    if (const char* platform = Pemla::PreferredPlatform(
            args, [](const char* name) -> const char* { return std::getenv(name); });
        *platform)
        qputenv("QT_QPA_PLATFORM", platform);
    QApplication application(argc, argv);

    // One Pemla per settings file: a second start shows the first one's window, with the
    // activation token its launcher gave (a minimized start has no use for it).
    const QString launchToken = Desktop::TakeLaunchToken();
    Instance::TInstance instance;
    if (!JoyInit::IniName.empty()) {
        if (JoyInit::SettingsPlace.perUser) {
            try {
                sys::MakeFoldersFor(JoyInit::IniName); // for the lock beside the file
            } catch (const std::system_error&) {
                // the save says why, should it come to that
            }
        }
        std::string message;
        const Instance::TClaim claim = instance.Claim(JoyInit::IniName, message, launchToken);
        if (!message.empty()) sys::Say(message);
        if (claim == Instance::TClaim::ShownOther || claim == Instance::TClaim::OtherRuns) return 0;
        if (claim == Instance::TClaim::OtherSilent) return 1;
        // Saves killed halfway may have left their temporary files; no other
        // save of the file can be running now.
        if (instance.Locked()) JoyInit::RemoveLeftoverSaves();
    }

    const auto service = Pemla::MakeJoystickService(options);
    Measure::SetJoystickService(service.get());

    Pemla::PrepareApplication();
    Window::SetApplicationTitle("Pemla");
    Window::TMainWindow form;
    Desktop::StartMinimized(form);
    form.ShowTrayIcons();
    // The ticks start with the event loop, as a timer of the window's would.
    QTimer::singleShot(0, &form, [&form] { form.StartMeasuring(); });
    instance.SetShow([&form](const QString& token) { Desktop::BringForward(form, token); });
    if (termination) {
        auto* notifier = new QSocketNotifier(termination.get(), QSocketNotifier::Read, &form);
        QObject::connect(
            notifier, &QSocketNotifier::activated, &form, [&form, fd = termination.get()] {
                signalfd_siginfo info;
                while (sys::RetryEintr([&] { return ::read(fd, &info, sizeof info); }) ==
                       sizeof info) {
                }
                // Nobody may be there to answer a dialog: a failed save is
                // said on standard error and in the exit status. Every event
                // loop ends, a dialog's too.
                const bool saved = form.CloseForSignal();
                QApplication::exit(saved ? 0 : 1);
            });
    }
    // Registered last, so that it runs first of the exit's handlers.
    std::atexit(SaveWhenTheDisplayIsGone);
    int status = QApplication::exec();
    EventLoopEnded = true;
    if (status == 0 && form.SettingsLost()) status = 1;
    LimitTheTeardown(status);
    Measure::SetJoystickService(nullptr);
    return status;
}
