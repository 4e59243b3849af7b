// The StatusNotifierWatcher on the session bus as the tray icons see it, and their registrations.
#pragma once

#include "Tray.h"

#include <QDBusConnection>
#include <QObject>
#include <QTimer>
#include <vector>

namespace Tray::detail {

class TTrayIcon;

/// Whether a watcher is on the session bus, which kind of host runs it, and
/// the icons' registrations with it: one at a time, each after the watcher
/// answered for the one before and a host read that one's Id (or a second
/// passed), so that a host that stores what it has seen (Xfce's known items)
/// has done so before the next item arrives. An item goes on the bus only when
/// its turn comes, so that a host that looks for items by itself finds none
/// waiting.
class TSniWatcher final : public QObject {
    Q_OBJECT
public:
    TSniWatcher();

    /// A watcher answers on the session bus now.
    bool Present();
    /// Registers icon's item with the watcher, after those waiting before it:
    /// channel 1's first, or last for a host that places the newest item
    /// first, so that the icons read in channel order from the left.
    void Register(TTrayIcon* icon);
    /// icon is going: it waits no longer.
    void Forget(TTrayIcon* icon);
    /// A host read the Id of icon's item.
    void IdRead(TTrayIcon* icon);

signals:
    /// A watcher came (a panel started or restarted): it knows none of the items.
    void Appeared();
    /// The watcher left, or the session bus went away: the items are no longer shown.
    void Vanished();

private:
    void RegisterNext();
    void Registered(TTrayIcon* icon);
    int RegisterOrder(const TTrayIcon* icon) const;
    void LearnWatcher();

    static constexpr int SettleMs = 100;
    static constexpr int BusCheckMs = 2000;
    QDBusConnection bus_;
    std::vector<TTrayIcon*> waiting_;
    TTrayIcon* registering_ = nullptr;
    bool answered_ = false;
    bool idRead_ = false;
    THostHabits habits_; ///< of the watcher's tray
    QTimer pace_;
    QTimer busCheck_; ///< looks for a session bus that went away
};

} // namespace Tray::detail
