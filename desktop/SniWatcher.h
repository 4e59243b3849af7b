// The StatusNotifierWatcher on the session bus as the tray icons see it, and their registrations.
#pragma once

#include "SniQueue.h"
#include "Tray.h"

#include <QDBusConnection>
#include <QObject>
#include <QTimer>
#include <vector>

namespace Tray::detail {

/// Whether a watcher is on the session bus, which kind of host runs it, and
/// the icons' registrations with it: one at a time, each after the watcher
/// answered for the one before and a host read that one's Id (or a second
/// passed), so that a host that stores what it has seen (Xfce's known items)
/// has done so before the next item arrives. An item goes on the bus only when
/// its turn comes, so that a host that looks for items by itself finds none
/// waiting. Nothing here waits for the bus: a bus that does not answer holds
/// up the registrations, never the program.
class TSniWatcher final : public QObject, public TSniQueue {
    Q_OBJECT
public:
    /// Asks the session bus whether a watcher is there: Appeared or Vanished
    /// comes from the event loop with the answer (Vanished at once without a bus).
    TSniWatcher();

    /// Registers icon's item with the watcher, after those waiting before it:
    /// channel 1's first, or last for a host that places the newest item
    /// first, so that the icons read in channel order from the left.
    void Register(TTrayIcon* icon) override;
    void Forget(TTrayIcon* icon) override;
    void IdRead(TTrayIcon* icon) override;

signals:
    /// A watcher is there (at the start, or a panel started or restarted): it
    /// knows none of the items.
    void Appeared();
    /// No watcher: none at the start, the watcher left, or the session bus went
    /// away. The items are no longer shown.
    void Vanished();

private slots:
    /// The session bus connection was lost (the bus ended): libdbus says so
    /// with the local signal Disconnected, at no cost while all is well.
    void BusLost();

private:
    void RegisterNext();
    void Send(TTrayIcon* icon);
    void Registered(TTrayIcon* icon);
    int RegisterOrder(const TTrayIcon* icon) const;
    void LearnWatcher();

    static constexpr int SettleMs = 100;
    static constexpr int AnswerTimeoutMs = 5000;
    QDBusConnection bus_;
    bool busLost_ = false;
    std::vector<TTrayIcon*> waiting_;
    TTrayIcon* registering_ = nullptr;
    int attempt_ = 0; ///< of the registration under way; older answers are stale
    bool answered_ = false;
    bool idRead_ = false;
    THostHabits habits_; ///< of the watcher's tray
    QTimer pace_;
};

} // namespace Tray::detail
