// pemla-headless: Pemla as a service, without Qt, a display or a session bus.
#include "JoyInit.h"
#include "Options.h"
#include "Service.h"
#include "Text.h"
#include "UniqueFd.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    // Blocked before any thread starts, so that every thread leaves them to the loop.
    const sys::UniqueFd signals = sys::TakeTerminationSignals();
    if (!signals) {
        std::perror("pemla: cannot watch for SIGTERM");
        return 1;
    }

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const Pemla::TParsedOptions parsed = Pemla::ParseOptions(args);
    if (!parsed.options) {
        sys::Say(parsed.error);
        return 2;
    }
    const Pemla::TOptions& options = *parsed.options;
    Pemla::LoadSettings(options, "pemla"); // the window's settings, unless --settings=FILE
    if (options.help || options.version) return Pemla::AnswerHelpOrVersion(options, PEMLA_VERSION);
    // One Pemla per settings file: the lock beside it, or in the runtime folder where its
    // folder is read-only (the unit's RuntimeDirectory). Where neither can be had, it runs
    // and says why.
    JoyInit::TSettingsLock lock;
    if (!JoyInit::IniName.empty()) {
        lock = JoyInit::LockSettings(JoyInit::CanonicalPath(JoyInit::IniName),
                                     std::getenv("XDG_RUNTIME_DIR"));
        if (lock.state == JoyInit::TSettingsLock::TState::Unavailable)
            std::fprintf(stderr,
                         "pemla: %s; until then a second Pemla with these settings is "
                         "not stopped\n",
                         lock.error.c_str());
        if (lock.state == JoyInit::TSettingsLock::TState::HeldByOther) {
            sys::Say("Pemla is running with the settings file " +
                     JoyInit::CanonicalPath(JoyInit::IniName) + " already" +
                     (lock.holder.empty() ? "" : " (process " + lock.holder + ")"));
            return 1;
        }
        if (lock.state == JoyInit::TSettingsLock::TState::Held) JoyInit::RemoveLeftoverSaves();
    }
    return Service::Run(options, signals.get());
}
