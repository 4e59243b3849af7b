// One Pemla per settings file: the bus name and its Show method, and the lock file.
#include "Instance.h"

#include "JoyInit.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <cstdint>
#include <cstdlib>

namespace Instance {

namespace {

const QString Interface = QStringLiteral("fi.pemla.Pemla");
const QString BusService = QStringLiteral("org.freedesktop.DBus");
const QString BusPath = QStringLiteral("/org/freedesktop/DBus");
/// The bus's own answer to RequestName: a bus that does not answer within it
/// is taken as none, and the lock alone decides.
constexpr int NameTimeoutMs = 1000;
/// The other Pemla's answer to Show: its window's thread answers, which may be
/// busy a moment. Only a start that shows no window of its own waits for it.
constexpr int ShowTimeoutMs = 5000;
constexpr uint DoNotQueue = 4;   // DBUS_NAME_FLAG_DO_NOT_QUEUE
constexpr uint PrimaryOwner = 1; // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER

/// Gives the name back without waiting for the bus's answer: at exit a bus
/// that does not answer must not hold the program up.
void ReleaseName(QDBusConnection& bus, const std::string& name) {
    QDBusMessage call = QDBusMessage::createMethodCall(BusService, BusPath, BusService,
                                                       QStringLiteral("ReleaseName"));
    call << QString::fromStdString(name);
    bus.send(call);
}

} // namespace

std::string BusName(std::string_view canonicalPath) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : canonicalPath) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3u;
    }
    static constexpr char Digits[] = "0123456789abcdef";
    std::string name = "fi.pemla.Pemla.i";
    for (int shift = 60; shift >= 0; shift -= 4)
        name += Digits[(hash >> shift) & 0xF];
    return name;
}

TInstance::~TInstance() {
    if (!busName_.empty()) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterObject(QLatin1String(ObjectPath));
        ReleaseName(bus, busName_);
    }
}

TClaim TInstance::Claim(const std::string& settingsFile, std::string& message,
                        const QString& token) {
    message.clear();
    const std::string canonical = JoyInit::CanonicalPath(settingsFile);
    const std::string name = BusName(canonical);
    QDBusConnection bus = QDBusConnection::sessionBus();
    bool haveBus = bus.isConnected();
    if (haveBus) {
        // The object first, so that a start that finds the name finds it too.
        bus.registerObject(QLatin1String(ObjectPath), this, QDBusConnection::ExportScriptableSlots);
        QDBusMessage request = QDBusMessage::createMethodCall(BusService, BusPath, BusService,
                                                              QStringLiteral("RequestName"));
        request << QString::fromStdString(name) << DoNotQueue;
        const QDBusReply<uint> reply = bus.call(request, QDBus::Block, NameTimeoutMs);
        if (reply.isValid() && reply.value() == PrimaryOwner) {
            busName_ = name;
        } else if (reply.isValid()) {
            bus.unregisterObject(QLatin1String(ObjectPath));
            const auto call = [&](const QString& method, const QVariantList& arguments) {
                QDBusMessage message = QDBusMessage::createMethodCall(
                    QString::fromStdString(name), QLatin1String(ObjectPath), Interface, method);
                message.setArguments(arguments);
                return bus.call(message, QDBus::Block, ShowTimeoutMs);
            };
            QDBusMessage answer = call(QStringLiteral("Activate"), {token});
            // A Pemla from before activation tokens knows Show alone.
            if (answer.type() == QDBusMessage::ErrorMessage &&
                answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
                answer = call(QStringLiteral("Show"), {});
            if (answer.type() == QDBusMessage::ReplyMessage) {
                message = "Pemla is running with the settings file " + canonical +
                          " already; its window was shown";
                return TClaim::ShownOther;
            }
            message =
                "Pemla is running with the settings file " + canonical +
                " already, but did not show its window: " + answer.errorMessage().toStdString() +
                "; end that Pemla (kill it if need be) and start again";
            return TClaim::OtherSilent;
        } else {
            bus.unregisterObject(QLatin1String(ObjectPath));
            haveBus = false; // the bus would not say: go by the lock alone
        }
    }
    // The lock as well: it also stops a Pemla on another bus, or on none.
    JoyInit::TSettingsLock lock = JoyInit::LockSettings(canonical, std::getenv("XDG_RUNTIME_DIR"));
    switch (lock.state) {
    case JoyInit::TSettingsLock::TState::Held:
        lock_ = std::move(lock.fd);
        return TClaim::First;
    case JoyInit::TSettingsLock::TState::Unavailable:
        // No place for a lock: a second Pemla is stopped by the bus name alone, where
        // there is one.
        message = lock.error +
                  (haveBus ? "; until then a second Pemla with these settings is stopped only "
                             "on this session bus"
                           : "; until then a second Pemla with these settings is not stopped");
        return TClaim::First;
    case JoyInit::TSettingsLock::TState::HeldByOther:
        break;
    }
    message = "Pemla is running with the settings file " + canonical + " already" +
              (lock.holder.empty() ? std::string() : " (process " + lock.holder + ")") +
              (haveBus ? "; it is on another session bus, so its window cannot be shown"
                       : "; without a session bus its window cannot be shown");
    if (!busName_.empty()) {
        bus.unregisterObject(QLatin1String(ObjectPath));
        ReleaseName(bus, busName_);
        busName_.clear();
    }
    return TClaim::OtherRuns;
}

void TInstance::Show() {
    if (show_) show_(QString());
}

void TInstance::Activate(const QString& token) {
    if (show_) show_(token);
}

} // namespace Instance
