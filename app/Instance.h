// One Pemla per settings file: a name on the session bus, or a lock beside the file without a bus.
#pragma once

#include "UniqueFd.h"

#include <QObject>
#include <QString>
#include <functional>
#include <string>
#include <string_view>

namespace Instance {

/// The session bus name of the Pemla that uses the settings file at
/// canonicalPath: "fi.pemla.Pemla.i" and 16 hex digits of the path's 64-bit
/// FNV-1a hash.
std::string BusName(std::string_view canonicalPath);

/// What a start found.
enum class TClaim {
    First,       ///< no other Pemla uses the file: this one runs
    ShownOther,  ///< another one does and was asked to show its window
    OtherRuns,   ///< another one does (its lock is held) and could not be asked
    OtherSilent, ///< another one owns the bus name but did not answer
};

/// This process's claim on a settings file, held while it lives: the bus
/// name (with an object that shows the window) and the lock.
class TInstance final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "fi.pemla.Pemla")
public:
    /// The object path of the method Show.
    static constexpr const char* ObjectPath = "/fi/pemla/Pemla";

    TInstance() = default;
    ~TInstance() override;

    /// Claims the settings file (which need not exist): on the session bus,
    /// where there is one, the name BusName(JoyInit::CanonicalPath(settingsFile)),
    /// and then the settings file's lock (JoyInit::LockSettings, in $XDG_RUNTIME_DIR
    /// where the settings folder is read-only). When the name is
    /// owned already, asks its owner to show its window, handing it token
    /// (the activation token this start was given, or empty). message says
    /// what was found for any result but First (and why a lock could not be
    /// had for First, else empty).
    TClaim Claim(const std::string& settingsFile, std::string& message, const QString& token = {});

    /// Whether this process holds the lock beside the settings file: no
    /// other Pemla saves that file.
    bool Locked() const { return static_cast<bool>(lock_); }

    /// What Show and Activate do: restore and raise the window, with the
    /// activation token given (empty from Show).
    void SetShow(std::function<void(const QString& token)> show) { show_ = std::move(show); }

public slots:
    /// Called over the bus by a later start with the same settings file.
    Q_SCRIPTABLE void Show();
    /// The same, with the activation token the later start was given.
    Q_SCRIPTABLE void Activate(const QString& token);

private:
    std::function<void(const QString&)> show_;
    std::string busName_;
    sys::UniqueFd lock_;
};

} // namespace Instance
