// The watcher's comings and goings, which hosts place new items first, and the queue of
// registrations.
#include "SniWatcher.h"

#include "SniTypes.h"
#include "Tray.h"
#include "TrayIcon.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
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

TSniWatcher::TSniWatcher() : bus_(QDBusConnection::sessionBus()) {
    RegisterTypes();
    pace_.setSingleShot(true);
    pace_.setInterval(1000);
    connect(&pace_, &QTimer::timeout, this, [this] { Registered(registering_); });
    if (!bus_.isConnected()) return;
    auto* watcher = new QDBusServiceWatcher(WatcherService, bus_,
                                            QDBusServiceWatcher::WatchForRegistration |
                                                QDBusServiceWatcher::WatchForUnregistration,
                                            this);
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this, &TSniWatcher::Vanished);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        LearnWatcher();
        emit Appeared();
    });
    // A bus that dies takes the watcher with it, but no watcher says so: Qt gives a lost
    // connection no signal, so it is looked for now and then. The connection does not
    // come back.
    busCheck_.setInterval(BusCheckMs);
    connect(&busCheck_, &QTimer::timeout, this, [this] {
        if (bus_.isConnected()) return;
        busCheck_.stop();
        emit Vanished();
    });
    busCheck_.start();
}

bool TSniWatcher::Present() {
    const bool present = bus_.isConnected() && bus_.interface() &&
                         bus_.interface()->isServiceRegistered(WatcherService);
    if (present) LearnWatcher();
    return present;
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
    // A host that takes items by their connections' names gets no well-known
    // name: one it found on the bus by itself (GNOME's extension looks when it
    // starts) would otherwise be a second entry beside the one registered.
    if (!icon->Publish(!habits_.byUniqueName)) {
        QTimer::singleShot(0, this, &TSniWatcher::RegisterNext);
        return;
    }
    registering_ = icon;
    answered_ = idRead_ = false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        WatcherService, WatcherPath, WatcherService, QStringLiteral("RegisterStatusNotifierItem"));
    const QDBusConnection connection(icon->ConnectionName());
    call << (habits_.byUniqueName ? connection.baseService() : icon->Service());
    // A watcher that does not answer must not hold up the program.
    auto* pending = new QDBusPendingCallWatcher(connection.asyncCall(call, 5000), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, icon, pending] {
        pending->deleteLater();
        if (registering_ != icon) return;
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
    habits_ = {};
    const QDBusReply<uint> pid = bus_.interface()->servicePid(WatcherService);
    if (!pid.isValid()) return;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid.value()));
    if (cmdline.open(QIODevice::ReadOnly)) habits_ = HostHabits(cmdline.read(4096).toStdString());
}

} // namespace Tray::detail
