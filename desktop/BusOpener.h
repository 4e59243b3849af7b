// The tray items' own session-bus connections, opened and closed off the window's thread.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>

namespace Tray::detail {

/// Opens a named connection to the session bus on a thread of its own and
/// hands it back on the thread of the object that asked. libdbus waits for
/// the bus's answer to Hello without a time limit, and Qt's connection
/// manager holds a lock meanwhile that every lookup of a connection by name
/// takes: a bus that does not answer holds up that thread, never the window.
/// Opens and closes run one at a time in the order asked, so a name closed
/// and opened again gets a new connection.
namespace BusOpener {

/// Opens the connection name; done gets it (connected or not) on context's
/// thread, unless context is gone by then.
void Open(const QString& name, QObject* context, std::function<void(QDBusConnection)> done);
/// Closes the connection name, after any open asked before.
void Close(const QString& name);

} // namespace BusOpener

} // namespace Tray::detail
