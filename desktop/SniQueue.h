// What a tray icon asks of the queue of registrations with the StatusNotifierWatcher.
#pragma once

namespace Tray::detail {

class TTrayIcon;

/// The queue an icon's StatusNotifierItem waits in to register with the
/// watcher (TSniWatcher): the icon knows it only as this.
class TSniQueue {
public:
    virtual ~TSniQueue() = default;
    /// Registers icon's item with the watcher, after those waiting before it.
    virtual void Register(TTrayIcon* icon) = 0;
    /// icon is going: it waits no longer.
    virtual void Forget(TTrayIcon* icon) = 0;
    /// A host read the Id of icon's item.
    virtual void IdRead(TTrayIcon* icon) = 0;
};

} // namespace Tray::detail
