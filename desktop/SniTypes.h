// The D-Bus types of StatusNotifierItems and of dbusmenu, the names on the bus, and the
// marshalling.
#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QImage>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace Tray::detail {

/// One image of an item's icon as the StatusNotifierItem protocol sends it:
/// ARGB32 in network byte order.
struct TSniPixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using TSniPixmaps = QList<TSniPixmap>;

/// An item's tooltip: icon name, icon images, title, description.
struct TSniToolTip {
    QString iconName;
    TSniPixmaps pixmaps;
    QString title;
    QString description;
};

/// One entry of a context menu's layout, with its children as variants.
struct TMenuLayout {
    int id = 0;
    QVariantMap properties;
    QVariantList children;
};

/// One entry's properties.
struct TMenuItem {
    int id = 0;
    QVariantMap properties;
};
using TMenuItems = QList<TMenuItem>;

/// One event of EventGroup: which entry, what happened ("clicked"), its data, when.
struct TMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};
using TMenuEvents = QList<TMenuEvent>;

/// The properties an entry lost, for ItemsPropertiesUpdated.
struct TMenuRemoved {
    int id = 0;
    QStringList names;
};
using TMenuRemovals = QList<TMenuRemoved>;

} // namespace Tray::detail

Q_DECLARE_METATYPE(Tray::detail::TSniPixmap)
Q_DECLARE_METATYPE(Tray::detail::TSniToolTip)
Q_DECLARE_METATYPE(Tray::detail::TMenuLayout)
Q_DECLARE_METATYPE(Tray::detail::TMenuItem)
Q_DECLARE_METATYPE(Tray::detail::TMenuEvent)
Q_DECLARE_METATYPE(Tray::detail::TMenuRemoved)

namespace Tray::detail {

inline const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
inline const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
inline const QString ItemPath = QStringLiteral("/StatusNotifierItem");
inline const QString MenuPath = QStringLiteral("/MenuBar");

/// The context menu's entries by their dbusmenu ids: the channels' values
/// (MenuChannel + 0 to 3, as many as there are lines), a separator, "Näytä",
/// "Lopeta".
enum TMenuId { MenuRoot = 0, MenuShow = 1, MenuQuit = 2, MenuSeparator = 3, MenuChannel = 10 };

QDBusArgument& operator<<(QDBusArgument& a, const TSniPixmap& p);
const QDBusArgument& operator>>(const QDBusArgument& a, TSniPixmap& p);
QDBusArgument& operator<<(QDBusArgument& a, const TSniToolTip& t);
const QDBusArgument& operator>>(const QDBusArgument& a, TSniToolTip& t);
QDBusArgument& operator<<(QDBusArgument& a, const TMenuLayout& m);
const QDBusArgument& operator>>(const QDBusArgument& a, TMenuLayout& m);
QDBusArgument& operator<<(QDBusArgument& a, const TMenuItem& m);
const QDBusArgument& operator>>(const QDBusArgument& a, TMenuItem& m);
QDBusArgument& operator<<(QDBusArgument& a, const TMenuEvent& e);
const QDBusArgument& operator>>(const QDBusArgument& a, TMenuEvent& e);
QDBusArgument& operator<<(QDBusArgument& a, const TMenuRemoved& r);
const QDBusArgument& operator>>(const QDBusArgument& a, TMenuRemoved& r);

/// Registers the types above with Qt D-Bus, once per process.
void RegisterTypes();

/// An image as StatusNotifierItems send it.
TSniPixmap ToSni(const QImage& image);

} // namespace Tray::detail
