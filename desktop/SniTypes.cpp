// Marshalling of the StatusNotifierItem and dbusmenu types.
#include "SniTypes.h"

#include <QDBusMetaType>
#include <QtEndian>

namespace Tray::detail {

// Written as one structure of width, height and bytes, in that order; operator>> reads the same
// order, so the two must change together.
QDBusArgument& operator<<(QDBusArgument& a, const TSniPixmap& p) {
    a.beginStructure();
    a << p.width << p.height << p.bytes;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, TSniPixmap& p) {
    a.beginStructure();
    a >> p.width >> p.height >> p.bytes;
    a.endStructure();
    return a;
}
// Icon name, pixmaps, title, description: the field order of the StatusNotifierItem ToolTip
// structure.
QDBusArgument& operator<<(QDBusArgument& a, const TSniToolTip& t) {
    a.beginStructure();
    a << t.iconName << t.pixmaps << t.title << t.description;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, TSniToolTip& t) {
    a.beginStructure();
    a >> t.iconName >> t.pixmaps >> t.title >> t.description;
    a.endStructure();
    return a;
}
// Each child goes into an array of variants; the array's element type is given explicitly so that
// an empty children list still marshals with the same signature.
QDBusArgument& operator<<(QDBusArgument& a, const TMenuLayout& m) {
    a.beginStructure();
    a << m.id << m.properties;
    a.beginArray(qMetaTypeId<QDBusVariant>());
    for (const QVariant& child : m.children)
        a << QDBusVariant(child);
    a.endArray();
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, TMenuLayout& m) {
    a.beginStructure();
    a >> m.id >> m.properties;
    a.beginArray();
    // Cleared first, so that reading into a reused layout does not keep the previous children.
    m.children.clear();
    while (!a.atEnd()) {
        QDBusVariant child;
        a >> child;
        m.children.append(child.variant());
    }
    a.endArray();
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const TMenuItem& m) {
    a.beginStructure();
    a << m.id << m.properties;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, TMenuItem& m) {
    a.beginStructure();
    a >> m.id >> m.properties;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const TMenuEvent& e) {
    a.beginStructure();
    a << e.id << e.eventId << e.data << e.timestamp;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, TMenuEvent& e) {
    a.beginStructure();
    a >> e.id >> e.eventId >> e.data >> e.timestamp;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const TMenuRemoved& r) {
    a.beginStructure();
    a << r.id << r.names;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, TMenuRemoved& r) {
    a.beginStructure();
    a >> r.id >> r.names;
    a.endStructure();
    return a;
}

// The function-local static runs the registrations once, however often this is called; they must
// be done before any of these types is marshalled, which is why the host's constructor calls it
// first.
void RegisterTypes() {
    static const bool done = [] {
        qDBusRegisterMetaType<TSniPixmap>();
        qDBusRegisterMetaType<TSniPixmaps>();
        qDBusRegisterMetaType<TSniToolTip>();
        qDBusRegisterMetaType<TMenuLayout>();
        qDBusRegisterMetaType<TMenuItem>();
        qDBusRegisterMetaType<TMenuItems>();
        qDBusRegisterMetaType<TMenuEvent>();
        qDBusRegisterMetaType<TMenuEvents>();
        qDBusRegisterMetaType<TMenuRemoved>();
        qDBusRegisterMetaType<TMenuRemovals>();
        return true;
    }();
    (void)done;
}

// Pixmaps go out as ARGB32 in big-endian byte order: a pixel 0xFF102030 in the image becomes the
// bytes FF 10 20 30, whatever the machine's own order.
TSniPixmap ToSni(const QImage& image) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    TSniPixmap p{argb.width(), argb.height(), QByteArray()};
    // Widened before multiplying; a 32 × 32 icon takes 4096 bytes, written without row padding
    // even if the image has some.
    p.bytes.resize(static_cast<qsizetype>(argb.width()) * argb.height() * 4);
    auto* out = reinterpret_cast<uchar*>(p.bytes.data());
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const quint32*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x, out += 4)
            qToBigEndian<quint32>(line[x], out);
    }
    return p;
}

} // namespace Tray::detail
