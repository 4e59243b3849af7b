// The tray's StatusNotifierItems on the session bus, and the watcher they register with.
#pragma once

#include "DbusMenu.h"
#include "SniItem.h"
#include "Tray.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QTimer>
#include <algorithm>
#include <array>
#include <memory>
#include <unistd.h>
#include <vector>

namespace Tray::detail {

/// The items on the session bus: each on a connection of its own, so that
/// dropping the connection tells every watcher that the item is gone.
class TSniHost final : public QObject, public TSniOwner {
    Q_OBJECT
public:
    explicit TSniHost(TTrayIcons& tray) : tray_(tray), bus_(QDBusConnection::sessionBus()) {
        RegisterTypes();
        pace_.setSingleShot(true);
        pace_.setInterval(1000);
        connect(&pace_, &QTimer::timeout, this, [this] { Registered(registering_); });
        if (!bus_.isConnected()) return;
        watcher_ = new QDBusServiceWatcher(WatcherService, bus_,
                                           QDBusServiceWatcher::WatchForRegistration |
                                               QDBusServiceWatcher::WatchForUnregistration,
                                           this);
        connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this,
                &TSniHost::WatcherVanished);
        // A new watcher (a panel started or restarted) knows none of our items.
        connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] {
            LearnWatcher();
            for (std::size_t slot = 0; slot < items_.size(); ++slot)
                if (items_[slot]) Register(static_cast<int>(slot));
            emit WatcherAppeared();
        });
    }
    ~TSniHost() override {
        for (std::size_t slot = 0; slot < items_.size(); ++slot)
            Remove(static_cast<int>(slot));
    }

    /// A watcher answers on the session bus now.
    bool WatcherPresent() {
        const bool present = bus_.isConnected() && bus_.interface() &&
                             bus_.interface()->isServiceRegistered(WatcherService);
        if (present) LearnWatcher();
        return present;
    }

    /// Exports item slot (channel 0 to 3, or 4 for the program) and registers it.
    void Add(int slot, const QString& id, const QString& title) {
        if (items_[slot]) return;
        const QString connectionName = QStringLiteral("pemla-tray-%1").arg(slot);
        QDBusConnection connection =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
        const QString service =
            QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(slot);
        auto item = std::make_unique<TSniItem>(*this, id, title);
        connect(item.get(), &TSniItem::IdRead, this, [this, slot] {
            if (registering_ != slot || idRead_) return;
            idRead_ = true;
            if (answered_) Registered(slot);
        });
        new TSniAdaptor(item.get());
        auto menu = std::make_unique<TMenuObject>();
        new TMenuAdaptor(menu.get(), *this);
        if (!connection.isConnected() || !connection.registerService(service) ||
            !connection.registerObject(ItemPath, item.get()) ||
            !connection.registerObject(MenuPath, menu.get())) {
            QDBusConnection::disconnectFromBus(connectionName);
            return;
        }
        items_[slot] = std::move(item);
        menus_[slot] = std::move(menu);
        services_[slot] = service;
        Register(slot);
    }

    void Remove(int slot) {
        if (!items_[slot]) return;
        waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), slot), waiting_.end());
        Registered(slot);
        const QString connectionName = QStringLiteral("pemla-tray-%1").arg(slot);
        {
            QDBusConnection connection(connectionName);
            connection.unregisterObject(ItemPath);
            connection.unregisterObject(MenuPath);
            connection.unregisterService(services_[slot]);
        }
        QDBusConnection::disconnectFromBus(connectionName);
        items_[slot].reset();
        menus_[slot].reset();
    }

    void SetIcon(int slot, const QIcon& icon, const QList<int>& sizes) {
        TSniItem* item = items_[slot].get();
        if (!item) return;
        item->pixmaps_.clear();
        for (int size : sizes) {
            const QPixmap pixmap = icon.pixmap(size, size);
            if (!pixmap.isNull()) item->pixmaps_.append(ToSni(pixmap.toImage()));
        }
        emit item->NewIcon();
    }

    void SetToolTip(int slot, const QString& title, const QString& description) {
        TSniItem* item = items_[slot].get();
        if (!item) return;
        item->toolTip_.title = title;
        item->toolTip_.description = description;
        emit item->NewToolTip();
    }

    void Activated() override;
    void MenuChosen(int id) override;
    void ContextMenuAt(int x, int y) override;

signals:
    void WatcherAppeared();
    void WatcherVanished();

private:
    /// Registers the items one at a time: each after the watcher answered for
    /// the one before and a host read that one's Id (or a second passed), so
    /// that a host that stores what it has seen (Xfce's known items) has done
    /// so before the next item arrives. Where several wait, the order is
    /// RegisterOrder's.
    void Register(int slot) {
        if (std::find(waiting_.begin(), waiting_.end(), slot) == waiting_.end())
            waiting_.push_back(slot);
        QTimer::singleShot(0, this, &TSniHost::RegisterNext);
    }

    void RegisterNext() {
        if (registering_ >= 0 || waiting_.empty()) return;
        const auto next = std::min_element(waiting_.begin(), waiting_.end(), [this](int a, int b) {
            return RegisterOrder(a) < RegisterOrder(b);
        });
        const int slot = *next;
        waiting_.erase(next);
        if (!items_[slot]) return RegisterNext();
        registering_ = slot;
        answered_ = idRead_ = false;
        QDBusConnection connection(QStringLiteral("pemla-tray-%1").arg(slot));
        QDBusMessage call =
            QDBusMessage::createMethodCall(WatcherService, WatcherPath, WatcherService,
                                           QStringLiteral("RegisterStatusNotifierItem"));
        call << services_[slot];
        // A watcher that does not answer must not hold up the program.
        auto* pending = new QDBusPendingCallWatcher(connection.asyncCall(call, 5000), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this, [this, slot, pending] {
            pending->deleteLater();
            if (registering_ != slot) return;
            answered_ = true;
            if (pending->isError() || idRead_)
                Registered(slot);
            else
                pace_.start(); // a host that never reads the Id holds up no one for long
        });
    }

    /// Item slot is in (or its registration failed): the next one after a
    /// moment for the host to store what it saw.
    void Registered(int slot) {
        if (registering_ != slot) return;
        registering_ = -1;
        pace_.stop();
        QTimer::singleShot(SettleMs, this, &TSniHost::RegisterNext);
    }

    /// Channel 1's item first, or last for a host that places the newest
    /// item first, so that the icons read in channel order from the left.
    int RegisterOrder(int slot) const { return newestFirst_ ? -slot : slot; }

    /// Asks the bus which program owns the watcher now.
    void LearnWatcher() {
        newestFirst_ = false;
        const QDBusReply<uint> pid = bus_.interface()->servicePid(WatcherService);
        if (!pid.isValid()) return;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid.value()));
        if (cmdline.open(QIODevice::ReadOnly))
            newestFirst_ = PlacesNewestFirst(cmdline.read(4096).toStdString());
    }

    static constexpr int SettleMs = 100;
    std::vector<int> waiting_;
    int registering_ = -1;
    bool answered_ = false;
    bool idRead_ = false;
    bool newestFirst_ = false;
    QTimer pace_;

    TTrayIcons& tray_;
    QDBusConnection bus_;
    QDBusServiceWatcher* watcher_ = nullptr;
    std::array<std::unique_ptr<TSniItem>, 5> items_;
    std::array<std::unique_ptr<TMenuObject>, 5> menus_;
    std::array<QString, 5> services_;
};

} // namespace Tray::detail
