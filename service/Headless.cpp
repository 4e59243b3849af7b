// pemla-headless: Pemla as a service, without Qt, a display or a session bus.
#include "JoyInit.h"
#include "Options.h"
#include "Service.h"
#include "Text.h"
#include "UniqueFd.h"

#include <cstdio>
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
    // One Pemla per settings file. Where the lock cannot be had at all (a service's
    // read-only settings folder), nothing can be saved there either: run without it.
    JoyInit::TSettingsLock lock;
    if (!JoyInit::IniName.empty()) {
        lock = JoyInit::LockSettings(JoyInit::CanonicalPath(JoyInit::IniName));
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
