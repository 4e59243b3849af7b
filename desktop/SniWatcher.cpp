// The watcher's comings and goings, which hosts place new items first, and the queue of
// registrations.
#include "SniWatcher.h"

#include "SniTypes.h"
#include "Tray.h"
#include "TrayIcon.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QFile>
#include <algorithm>

namespace Tray::detail {

THostHabits HostHabits(std::string_view commandLine) {
    // Xfce's tray (in xfce4-panel or its plugin wrapper) keeps the items it
    // has seen newest first. GNOME Shell's AppIndicator extension puts each
    // new item before the others, and watches a well-known name it is given:
    // when our answer for the item's properties comes before the bus's answer
    // for that watch, it clears the item and drops it a second later.
    const std::string_view program = commandLine.substr(0, commandLine.find('\0'));
    const bool gnomeShell = program.ends_with("gnome-shell");
    return {commandLine.find("/xfce4/panel/") != std::string_view::npos ||
                program.ends_with("xfce4-panel") || gnomeShell,
            gnomeShell};
}

namespace {

const QString BusService = QStringLiteral("org.freedesktop.DBus");
const QString BusPath = QStringLiteral("/org/freedesktop/DBus");

QDBusMessage BusCall(const QString& method, const QString& name) {
    QDBusMessage call = QDBusMessage::createMethodCall(BusService, BusPath, BusService, method);
    call << name;
    return call;
}

} // namespace

TSniWatcher::TSniWatcher() : bus_(QDBusConnection::sessionBus()) {
    RegisterTypes();
    pace_.setSingleShot(true);
    pace_.setInterval(1000);
    connect(&pace_, &QTimer::timeout, this, [this] { Registered(registering_); });
    if (!bus_.isConnected()) {
        QTimer::singleShot(0, this, &TSniWatcher::Vanished);
        return;
    }
    auto* watcher = new QDBusServiceWatcher(WatcherService, bus_,
                                            QDBusServiceWatcher::WatchForRegistration |
                                                QDBusServiceWatcher::WatchForUnregistration,
                                            this);
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this, &TSniWatcher::Vanished);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &TSniWatcher::LearnWatcher);
    // A bus that dies takes the watcher with it, but no watcher says so.
    bus_.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                 QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"), this,
                 SLOT(BusLost()));
    // Asked after the watch is in place: a watcher that comes meanwhile is
    // told of by the bus after this answer.
    auto* pending = new QDBusPendingCallWatcher(
        bus_.asyncCall(BusCall(QStringLiteral("NameHasOwner"), WatcherService), AnswerTimeoutMs),
        this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, pending] {
        pending->deleteLater();
        const QDBusPendingReply<bool> reply = *pending;
        if (!reply.isError() && reply.value())
            LearnWatcher();
        else
            emit Vanished();
    });
}

void TSniWatcher::BusLost() {
    if (busLost_) return;
    busLost_ = true;
    emit Vanished();
}

void TSniWatcher::Register(TTrayIcon* icon) {
    if (std::find(waiting_.begin(), waiting_.end(), icon) == waiting_.end())
        waiting_.push_back(icon);
    // Icons placed together wait together, so that the order is the host's.
    QTimer::singleShot(0, this, &TSniWatcher::RegisterNext);
}

void TSniWatcher::Forget(TTrayIcon* icon) {
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), icon), waiting_.end());
    Registered(icon);
}

void TSniWatcher::IdRead(TTrayIcon* icon) {
    if (registering_ != icon || idRead_) return;
    idRead_ = true;
    if (answered_) Registered(icon);
}

void TSniWatcher::RegisterNext() {
    if (registering_ || waiting_.empty()) return;
    const auto next =
        std::min_element(waiting_.begin(), waiting_.end(), [this](TTrayIcon* a, TTrayIcon* b) {
            return RegisterOrder(a) < RegisterOrder(b);
        });
    TTrayIcon* const icon = *next;
    waiting_.erase(next);
    registering_ = icon;
    answered_ = idRead_ = false;
    const int attempt = ++attempt_;
    // A host that takes items by their connections' names gets no well-known
    // name: one it found on the bus by itself (GNOME's extension looks when it
    // starts) would otherwise be a second entry beside the one registered.
    icon->Publish(!habits_.byUniqueName, [this, icon, attempt](bool published) {
        if (attempt != attempt_ || registering_ != icon) return;
        if (published) {
            Send(icon);
        } else {
            registering_ = nullptr;
            QTimer::singleShot(0, this, &TSniWatcher::RegisterNext);
        }
    });
}

void TSniWatcher::Send(TTrayIcon* icon) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        WatcherService, WatcherPath, WatcherService, QStringLiteral("RegisterStatusNotifierItem"));
    const QDBusConnection connection = icon->Connection();
    call << (habits_.byUniqueName ? connection.baseService() : icon->Service());
    // A watcher that does not answer must not hold up the program.
    const int attempt = attempt_;
    auto* pending = new QDBusPendingCallWatcher(connection.asyncCall(call, AnswerTimeoutMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, icon, pending, attempt] {
        pending->deleteLater();
        if (attempt != attempt_ || registering_ != icon) return;
        answered_ = true;
        if (pending->isError() || idRead_)
            Registered(icon);
        else
            pace_.start(); // a host that never reads the Id holds up no one for long
    });
}

void TSniWatcher::Registered(TTrayIcon* icon) {
    if (!icon || registering_ != icon) return;
    registering_ = nullptr;
    pace_.stop();
    // A moment for the host to store what it saw.
    QTimer::singleShot(SettleMs, this, &TSniWatcher::RegisterNext);
}

int TSniWatcher::RegisterOrder(const TTrayIcon* icon) const {
    return habits_.newestFirst ? -icon->Order() : icon->Order();
}

void TSniWatcher::LearnWatcher() {
    auto* pending = new QDBusPendingCallWatcher(
        bus_.asyncCall(BusCall(QStringLiteral("GetConnectionUnixProcessID"), WatcherService),
                       AnswerTimeoutMs),
        this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, pending] {
        pending->deleteLater();
        const QDBusPendingReply<uint> pid = *pending;
        // No owner any more: the bus tells of its leaving next.
        if (pid.isError() &&
            pid.error().name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
            return;
        habits_ = {};
        if (!pid.isError()) {
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid.value()));
            if (cmdline.open(QIODevice::ReadOnly))
                habits_ = HostHabits(cmdline.read(4096).toStdString());
        }
        emit Appeared();
    });
}

} // namespace Tray::detail
