// One Pemla per settings file: the bus name and its Show method, and the lock file.
#include "Instance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

namespace Instance {

namespace {

const QString Interface = QStringLiteral("fi.pemla.Pemla");
constexpr int ShowTimeoutMs = 5000;

/// The process id written in a lock file, or empty.
std::string LockHolder(int fd) {
    char text[32] = {};
    const ssize_t n = sys::RetryEintr([&] { return ::pread(fd, text, sizeof text - 1, 0); });
    if (n <= 0) return {};
    std::string pid(text, static_cast<std::size_t>(n));
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
        pid.pop_back();
    return pid.find_first_not_of("0123456789") == std::string::npos ? pid : std::string();
}

} // namespace

std::string CanonicalPath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path canonical =
        std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
    return error ? std::filesystem::absolute(path).lexically_normal().string() : canonical.string();
}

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

std::string LockPath(const std::string& settingsFile) {
    return settingsFile + ".lock";
}

TInstance::~TInstance() {
    if (!busName_.empty()) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterObject(QLatin1String(ObjectPath));
        bus.unregisterService(QString::fromStdString(busName_));
    }
}

TClaim TInstance::Claim(const std::string& settingsFile, std::string& message) {
    message.clear();
    const std::string canonical = CanonicalPath(settingsFile);
    const std::string name = BusName(canonical);
    QDBusConnection bus = QDBusConnection::sessionBus();
    bool haveBus = bus.isConnected();
    if (haveBus) {
        // The object first, so that a start that finds the name finds it too.
        bus.registerObject(QLatin1String(ObjectPath), this, QDBusConnection::ExportScriptableSlots);
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
            bus.interface()->registerService(QString::fromStdString(name),
                                             QDBusConnectionInterface::DontQueueService,
                                             QDBusConnectionInterface::DontAllowReplacement);
        if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
            busName_ = name;
        } else if (reply.isValid()) {
            bus.unregisterObject(QLatin1String(ObjectPath));
            const QDBusMessage answer =
                bus.call(QDBusMessage::createMethodCall(QString::fromStdString(name),
                                                        QLatin1String(ObjectPath), Interface,
                                                        QStringLiteral("Show")),
                         QDBus::Block, ShowTimeoutMs);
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
    const std::string lockPath = LockPath(canonical);
    lock_ = sys::UniqueFd(sys::RetryEintr(
        [&] { return ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666); }));
    if (!lock_)
        lock_ = sys::UniqueFd(sys::RetryEintr(
            [&] { return ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    if (!lock_) {
        // A folder closed to us: nothing can be saved there either, and a
        // second Pemla is stopped by the bus name alone, where there is one.
        message = "cannot open " + lockPath + ": " + std::strerror(errno) +
                  "; a second Pemla with these settings is not stopped without a session bus";
        return TClaim::First;
    }
    if (sys::RetryEintr([&] { return ::flock(lock_.get(), LOCK_EX | LOCK_NB); }) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK) {
            message = "cannot lock " + lockPath + ": " + std::strerror(err);
            lock_.reset();
            return TClaim::First;
        }
        const std::string holder = LockHolder(lock_.get());
        message = "Pemla is running with the settings file " + canonical + " already" +
                  (holder.empty() ? std::string() : " (process " + holder + ")") +
                  (haveBus ? "; it is on another session bus, so its window cannot be shown"
                           : "; without a session bus its window cannot be shown");
        lock_.reset();
        if (!busName_.empty()) {
            bus.unregisterObject(QLatin1String(ObjectPath));
            bus.unregisterService(QString::fromStdString(busName_));
            busName_.clear();
        }
        return TClaim::OtherRuns;
    }
    // Who holds it, for the message of a later start; a lock file that cannot
    // be written (opened read-only) locks as well.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (sys::RetryEintr([&] { return ::ftruncate(lock_.get(), 0); }) == 0)
        (void)sys::RetryEintr([&] { return ::pwrite(lock_.get(), pid.data(), pid.size(), 0); });
    return TClaim::First;
}

void TInstance::Show() {
    if (show_) show_();
}

} // namespace Instance
