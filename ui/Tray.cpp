// The tray icons: digits drawn for every size, StatusNotifierItems of our own on the session bus,
// XEmbed otherwise.
#include "Tray.h"

#include <QApplication>
#include <QCursor>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QIconEngine>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <unistd.h>
#include <vector>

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

namespace {

const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString ItemPath = QStringLiteral("/StatusNotifierItem");
const QString MenuPath = QStringLiteral("/MenuBar");

enum TMenuId { MenuRoot = 0, MenuShow = 1, MenuQuit = 2 };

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

TSniPixmap ToSni(const QImage& image) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    TSniPixmap p{argb.width(), argb.height(), QByteArray()};
    p.bytes.resize(static_cast<qsizetype>(argb.width()) * argb.height() * 4);
    auto* out = reinterpret_cast<uchar*>(p.bytes.data());
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const quint32*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x, out += 4)
            qToBigEndian<quint32>(line[x], out);
    }
    return p;
}

} // namespace

/// What the items and their menus ask of the tray.
class TSniOwner {
public:
    virtual ~TSniOwner() = default;
    virtual void Activated() = 0;
    virtual void MenuChosen(int id) = 0;
    virtual void ContextMenuAt(int x, int y) = 0;
};

/// The state of one item, exported on its own bus connection.
class TSniItem final : public QObject {
    Q_OBJECT
public:
    TSniItem(TSniOwner& owner, QString id, QString title)
        : owner_(owner), id_(std::move(id)), title_(std::move(title)) {}

    TSniOwner& owner_;
    QString id_;
    QString title_;
    TSniPixmaps pixmaps_;
    TSniToolTip toolTip_;

signals:
    void NewIcon();
    void NewToolTip();
    /// A host read the item's Id: it is taking the item in.
    void IdRead();
};

/// The org.kde.StatusNotifierItem interface of one item.
class TSniAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ Category)
    Q_PROPERTY(QString Id READ Id)
    Q_PROPERTY(QString Title READ Title)
    Q_PROPERTY(QString Status READ Status)
    Q_PROPERTY(int WindowId READ WindowId)
    Q_PROPERTY(QString IconThemePath READ Empty)
    Q_PROPERTY(QString IconName READ Empty)
    Q_PROPERTY(Tray::detail::TSniPixmaps IconPixmap READ IconPixmap)
    Q_PROPERTY(QString OverlayIconName READ Empty)
    Q_PROPERTY(Tray::detail::TSniPixmaps OverlayIconPixmap READ NoPixmaps)
    Q_PROPERTY(QString AttentionIconName READ Empty)
    Q_PROPERTY(Tray::detail::TSniPixmaps AttentionIconPixmap READ NoPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ Empty)
    Q_PROPERTY(Tray::detail::TSniToolTip ToolTip READ ToolTip)
    Q_PROPERTY(bool ItemIsMenu READ ItemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ Menu)
public:
    explicit TSniAdaptor(TSniItem* item) : QDBusAbstractAdaptor(item), item_(item) {
        setAutoRelaySignals(true);
    }
    QString Category() const { return QStringLiteral("Hardware"); }
    QString Id() const {
        emit item_->IdRead();
        return item_->id_;
    }
    QString Title() const { return item_->title_; }
    QString Status() const { return QStringLiteral("Active"); }
    int WindowId() const { return 0; }
    QString Empty() const { return {}; }
    TSniPixmaps IconPixmap() const { return item_->pixmaps_; }
    TSniPixmaps NoPixmaps() const { return {}; }
    TSniToolTip ToolTip() const { return item_->toolTip_; }
    bool ItemIsMenu() const { return false; }
    QDBusObjectPath Menu() const { return QDBusObjectPath(MenuPath); }

public slots:
    void Activate(int, int) { item_->owner_.Activated(); }
    void SecondaryActivate(int, int) { item_->owner_.MenuChosen(MenuShow); }
    void ContextMenu(int x, int y) { item_->owner_.ContextMenuAt(x, y); }
    void Scroll(int, const QString&) {}

signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

private:
    TSniItem* item_;
};

/// The com.canonical.dbusmenu interface (version 3): the context menu
/// "Näytä", "Lopeta" for hosts that draw menus themselves. The menu never
/// changes, so its revision stays 1 and the signals are declared for the
/// hosts that connect to them, never sent.
/// The object a menu is exported as: Qt gives the call being served to it, not to its adaptor.
class TMenuObject final : public QObject, public QDBusContext {
    Q_OBJECT
public:
    /// Answers the call being served with an error instead of its result.
    void Refuse(const QString& why) {
        if (calledFromDBus()) sendErrorReply(QDBusError::InvalidArgs, why);
    }
};

class TMenuAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ Version)
    Q_PROPERTY(QString TextDirection READ TextDirection)
    Q_PROPERTY(QString Status READ Status)
    Q_PROPERTY(QStringList IconThemePath READ IconThemePath)
public:
    TMenuAdaptor(TMenuObject* menuObject, TSniOwner& owner)
        : QDBusAbstractAdaptor(menuObject), menu_(*menuObject), owner_(owner) {}
    uint Version() const { return 3; }
    QString TextDirection() const { return QStringLiteral("ltr"); }
    QString Status() const { return QStringLiteral("normal"); }
    QStringList IconThemePath() const { return {}; }

    static bool Known(int id) { return id >= MenuRoot && id <= MenuQuit; }

    /// The entry's properties that differ from the defaults, only those
    /// named when names is not empty.
    static QVariantMap Properties(int id, const QStringList& names = {}) {
        QVariantMap p;
        switch (id) {
        case MenuRoot:
            p.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
            break;
        case MenuShow:
            p.insert(QStringLiteral("label"), QStringLiteral("Näytä"));
            break;
        case MenuQuit:
            p.insert(QStringLiteral("label"), QStringLiteral("Lopeta"));
            break;
        default:
            break;
        }
        if (!names.isEmpty())
            for (auto it = p.begin(); it != p.end();)
                it = names.contains(it.key()) ? std::next(it) : p.erase(it);
        return p;
    }

public slots:
    // Qt finds an argument's D-Bus type by the name written here: the full
    // one, without typedefs.
    uint GetLayout(int parentId, int recursionDepth, const QStringList& names,
                   Tray::detail::TMenuLayout& layout) {
        if (!Known(parentId)) {
            Refuse(parentId);
            return 0;
        }
        layout = TMenuLayout{parentId, Properties(parentId, names), {}};
        if (parentId == MenuRoot && recursionDepth != 0)
            for (int id : {MenuShow, MenuQuit})
                layout.children.append(
                    QVariant::fromValue(TMenuLayout{id, Properties(id, names), {}}));
        return Revision;
    }
    QList<Tray::detail::TMenuItem> GetGroupProperties(const QList<int>& ids,
                                                      const QStringList& names) {
        TMenuItems items;
        const QList<int> all{MenuRoot, MenuShow, MenuQuit};
        for (int id : ids.isEmpty() ? all : ids)
            if (Known(id)) items.append(TMenuItem{id, Properties(id, names)});
        return items;
    }
    QDBusVariant GetProperty(int id, const QString& name) {
        const QVariantMap properties = Properties(id);
        const auto it = properties.find(name);
        if (it == properties.end()) {
            if (Known(id))
                menu_.Refuse(QStringLiteral("menu entry %1 has no property %2").arg(id).arg(name));
            else
                Refuse(id);
            return QDBusVariant(QString());
        }
        return QDBusVariant(*it);
    }
    void Event(int id, const QString& eventId, const QDBusVariant&, uint) {
        if (!Known(id)) {
            Refuse(id);
            return;
        }
        Handle(id, eventId);
    }
    /// Handles the events of known entries; answers the ids it did not know.
    QList<int> EventGroup(const QList<Tray::detail::TMenuEvent>& events) {
        QList<int> idErrors;
        for (const TMenuEvent& event : events) {
            if (Known(event.id))
                Handle(event.id, event.eventId);
            else
                idErrors.append(event.id);
        }
        return idErrors;
    }
    bool AboutToShow(int id) {
        if (!Known(id)) Refuse(id);
        return false;
    }
    /// Nothing ever needs an update; answers the ids it did not know.
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
        idErrors.clear();
        for (int id : ids)
            if (!Known(id)) idErrors.append(id);
        return {};
    }

signals:
    void LayoutUpdated(uint revision, int parent);
    void ItemsPropertiesUpdated(const QList<Tray::detail::TMenuItem>& updatedProps,
                                const QList<Tray::detail::TMenuRemoved>& removedProps);
    void ItemActivationRequested(int id, uint timestamp);

private:
    static constexpr uint Revision = 1;

    void Handle(int id, const QString& eventId) {
        if (eventId == QLatin1String("clicked")) owner_.MenuChosen(id);
    }
    void Refuse(int id) { menu_.Refuse(QStringLiteral("no menu entry %1").arg(id)); }

    TMenuObject& menu_;
    TSniOwner& owner_;
};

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

void TSniHost::Activated() {
    QMetaObject::invokeMethod(
        &tray_, [this] { tray_.Toggle(); }, Qt::QueuedConnection);
}

void TSniHost::MenuChosen(int id) {
    QMetaObject::invokeMethod(
        &tray_,
        [this, id] {
            if (id == MenuShow) tray_.ShowWindow();
            if (id == MenuQuit) tray_.Quit();
        },
        Qt::QueuedConnection);
}

void TSniHost::ContextMenuAt(int x, int y) {
    QMetaObject::invokeMethod(
        &tray_, [this, x, y] { tray_.Menu()->popup(QPoint(x, y)); }, Qt::QueuedConnection);
}

} // namespace Tray::detail

namespace Tray {

namespace {

/// Icons drawn lately, for a tray that paints them itself: a temperature keeps
/// to a few values for hours, and drawing one costs more than the rest of a
/// readout. A few dozen small images at most.
class TDrawnIcons {
public:
    QImage Get(const QString& text, int channel, int size, TLook look) {
        for (const TEntry& e : entries_)
            if (e.size == size && e.channel == channel && e.look == look && e.text == text)
                return e.image;
        TEntry& e = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        e = {text, channel, size, look, DrawIcon(text, channel, size, look)};
        return e.image;
    }

private:
    struct TEntry {
        QString text;
        int channel = -1;
        int size = 0;
        TLook look = TLook::Normal;
        QImage image;
    };
    std::array<TEntry, 32> entries_{};
    std::size_t next_ = 0; ///< the oldest entry, replaced next
};

TDrawnIcons& DrawnIcons() {
    static TDrawnIcons icons;
    return icons;
}

/// Draws a channel's digits at whatever size is asked, so that no host gets a scaled image.
class TDigitsEngine final : public QIconEngine {
public:
    TDigitsEngine(QString text, int channel, TLook look)
        : text_(std::move(text)), channel_(channel), look_(look) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const int side = std::min(rect.width(), rect.height());
        const int pixels = static_cast<int>(std::lround(side * ratio));
        // A tray repaints on every expose; the digits change far more rarely.
        QImage drawn = DrawnIcons().Get(text_, channel_, pixels, look_);
        drawn.setDevicePixelRatio(ratio);
        painter->drawImage(QPointF(rect.x() + (rect.width() - side) / 2.0,
                                   rect.y() + (rect.height() - side) / 2.0),
                           drawn);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        return QPixmap::fromImage(
            DrawIcon(text_, channel_, std::min(size.width(), size.height()), look_));
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (int s : IconSizes)
            sizes.append(QSize(s, s));
        return sizes;
    }
    QIconEngine* clone() const override { return new TDigitsEngine(text_, channel_, look_); }
    QString key() const override { return QStringLiteral("pemla-digits"); }

private:
    QString text_;
    int channel_;
    TLook look_;
};

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    return text;
}

bool IsNumber(std::string_view text) {
    return !text.empty() && text.back() >= '0' && text.back() <= '9';
}

QString ToQ(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

/// The digits' font, and the top and bottom of its digits together: the
/// same for every text, so that "---" and "25" stand on one baseline.
struct TFace {
    QFont font;
    qreal digitsTop = 0;
    qreal digitsBottom = 0;

    static const TFace& Get() {
        static const TFace face;
        return face;
    }

private:
    TFace() : font(QStringLiteral("Liberation Sans Narrow")) {
        // The narrow cut keeps four digits tall (it comes with the regular
        // one in Debian's fonts-liberation). Outlines at a large size: the
        // path is scaled down to the icon.
        font.setPixelSize(100);
        font.setBold(true);
        QPainterPath digits;
        digits.addText(0, 0, font, QStringLiteral("0123456789"));
        const QRectF box = digits.boundingRect();
        digitsTop = box.top();
        digitsBottom = box.bottom();
    }
};

} // namespace

bool detail::PlacesNewestFirst(std::string_view commandLine) {
    // Xfce's tray (in xfce4-panel or its plugin wrapper) keeps the items it
    // has seen newest first; GNOME Shell's AppIndicator extension puts each
    // new item before the others.
    const std::string_view program = commandLine.substr(0, commandLine.find('\0'));
    return commandLine.find("/xfce4/panel/") != std::string_view::npos ||
           program.ends_with("xfce4-panel") || program.ends_with("gnome-shell");
}

QColor ChannelColour(int channel) {
    // Bright enough for dark panels, and outlined in dark for light ones;
    // none of them is the blue, red or grey kept for alarms.
    static const QColor colours[4] = {QColor(0xFF, 0xC4, 0x00), QColor(0x00, 0xE6, 0x76),
                                      QColor(0x40, 0xC4, 0xFF), QColor(0xFF, 0x80, 0xC0)};
    return colours[channel & 3];
}

QColor AlarmColour(TLook look) {
    switch (look) {
    case TLook::Low:
        return QColor(0x16, 0x4C, 0xD6);
    case TLook::High:
        return QColor(0xD8, 0x1B, 0x1B);
    case TLook::Lost:
        return QColor(0x6E, 0x6E, 0x6E);
    case TLook::Normal:
        break;
    }
    return {};
}

QImage DrawIcon(QStringView text, int channel, int size, TLook look) {
    QImage image(std::max(size, 1), std::max(size, 1), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (look != TLook::Normal) {
        // The alarm fills the icon: seen at a glance on any panel, the
        // digits keep their channel's colour on it.
        painter.setPen(Qt::NoPen);
        painter.setBrush(AlarmColour(look));
        const qreal radius = size / 6.0;
        painter.drawRoundedRect(QRectF(0, 0, size, size), radius, radius);
    }
    if (size < 8 || text.isEmpty()) return image;

    // The texts have four characters at most; more than eight are cut.
    const TFace& face = TFace::Get();
    QPainterPath glyphs;
    glyphs.addText(0, 0, face.font, text.left(8).toString());
    const QRectF ink = glyphs.boundingRect();
    const qreal top = std::min(ink.top(), face.digitsTop);
    const qreal bottom = std::max(ink.bottom(), face.digitsBottom);
    if (ink.width() <= 0 || bottom <= top) return image;

    // Strokes thickened by a round pen of the fill colour, then outlined in
    // dark for light panels; both lie outside the glyphs. Trays that put
    // icons edge to edge (MATE's) would run the numbers together: a clear
    // twelfth of the width on each side parts them.
    const qreal thicken = size / 24.0;
    const qreal outline = std::max(1.0, size / 24.0);
    const qreal margin = std::ceil(size / 12.0);
    const qreal room = size - 2 * (margin + outline + thicken / 2);
    // As tall as the room; narrowed down to 0.75 of their width to stay
    // tall, and only then made smaller.
    constexpr qreal narrowest = 0.75;
    qreal scaleY = room / (bottom - top);
    const qreal scaleX = std::min(scaleY, room / ink.width());
    if (scaleX < scaleY * narrowest) scaleY = scaleX / narrowest;
    QTransform place;
    place.translate(size / 2.0, size / 2.0);
    place.scale(scaleX, scaleY);
    place.translate(-ink.center().x(), -(top + bottom) / 2);
    const QPainterPath shape = place.map(glyphs);

    // The dark outline, then the channel's colour over it.
    const QColor dark(0x10, 0x10, 0x10);
    const QColor colour = ChannelColour(channel);
    for (const auto& [paint, grow] :
         {std::pair{dark, thicken / 2 + outline}, std::pair{colour, thicken / 2}}) {
        painter.fillPath(shape, paint);
        painter.strokePath(shape,
                           QPen(paint, 2 * grow, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
    return image;
}

QIcon DigitsIcon(const QString& text, int channel, TLook look) {
    return QIcon(new TDigitsEngine(text, channel, look));
}

QString ToolTip(int channel, std::string_view text, std::string_view title,
                std::string_view alarm) {
    // Put together in UTF-8 and converted once: every icon's tooltip changes
    // with the title.
    const std::string_view shown = Trimmed(text);
    std::string tip = "Kanava " + std::to_string(channel + 1);
    if (!shown.empty()) {
        tip.append(": ").append(shown);
        if (IsNumber(shown)) tip.append(" °C");
    }
    if (!alarm.empty()) tip.append(", ").append(alarm);
    tip.append(1, '\n').append(title);
    return ToQ(tip);
}

TTrayIcons::TTrayIcons(QWidget* window, QIcon programIcon, const std::array<bool, 4>& channelsInUse)
    : window_(window), programIcon_(std::move(programIcon)) {

    for (int i = 0; i < 4; ++i)
        slots_[i].present = channelsInUse[i];
    slots_[ProgramSlot].present =
        std::none_of(channelsInUse.begin(), channelsInUse.end(), [](bool b) { return b; });
    for (int slot = 0; slot <= ProgramSlot; ++slot) {
        slots_[slot].icon = programIcon_;
        slots_[slot].toolTip = slot == ProgramSlot ? ToQ(title_) : ToolTip(slot, {}, title_);
    }

    sni_ = std::make_unique<detail::TSniHost>(*this);
    connect(sni_.get(), &detail::TSniHost::WatcherAppeared, this, &TTrayIcons::UseStatusNotifier);
    // A panel that quits takes the items with it; an XEmbed tray (another
    // panel, or the same one's) may still be there.
    connect(sni_.get(), &detail::TSniHost::WatcherVanished, this, [this] {
        if (QGuiApplication::platformName() == QLatin1String("xcb")) UseXEmbed();
    });
    if (sni_->WatcherPresent())
        UseStatusNotifier();
    else if (QGuiApplication::platformName() == QLatin1String("xcb"))
        UseXEmbed(); // Qt embeds these as soon as a tray is there, also later
}

TTrayIcons::~TTrayIcons() {
    for (TSlot& slot : slots_)
        delete slot.xembed;
}

void TTrayIcons::UseStatusNotifier() {
    if (kind_ == TKind::StatusNotifier) return;
    for (TSlot& slot : slots_) {
        delete slot.xembed;
        slot.xembed = nullptr;
    }
    kind_ = TKind::StatusNotifier;
    for (int slot = 0; slot <= ProgramSlot; ++slot)
        if (slots_[slot].present) Place(slot);
}

void TTrayIcons::UseXEmbed() {
    if (kind_ == TKind::XEmbed) return;
    if (kind_ == TKind::StatusNotifier)
        for (int slot = 0; slot <= ProgramSlot; ++slot)
            sni_->Remove(slot);
    kind_ = TKind::XEmbed;
    for (int slot = 0; slot <= ProgramSlot; ++slot)
        if (slots_[slot].present) Place(slot);
}

void TTrayIcons::Place(int slot) {
    TSlot& s = slots_[slot];
    if (kind_ == TKind::StatusNotifier) {
        if (slot == ProgramSlot)
            sni_->Add(slot, QStringLiteral("pemla"), QStringLiteral("Pemla"));
        else
            sni_->Add(slot, QStringLiteral("pemla-kanava%1").arg(slot + 1),
                      QStringLiteral("Pemla: Kanava %1").arg(slot + 1));
    } else if (kind_ == TKind::XEmbed && !s.xembed) {
        s.xembed = new QSystemTrayIcon(s.icon);
        connect(s.xembed, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger) Toggle();
                    if (reason == QSystemTrayIcon::Context) Menu()->popup(QCursor::pos());
                });
    }
    SendIcon(slot);
    SendToolTip(slot);
    if (s.xembed) {
        // XEmbed trays place icons in the order they are shown: keep channel order.
        s.xembed->show();
        for (int later = slot + 1; later <= ProgramSlot; ++later)
            if (slots_[later].xembed) {
                slots_[later].xembed->hide();
                slots_[later].xembed->show();
            }
    }
}

void TTrayIcons::Remove(int slot) {
    TSlot& s = slots_[slot];
    s.present = false;
    s.hasText = false;
    s.text.clear();
    s.look = TLook::Normal;
    s.alarm.clear();
    s.icon = programIcon_;
    s.previousText.clear();
    s.previousIcon = QIcon();
    delete s.xembed;
    s.xembed = nullptr;
    if (kind_ == TKind::StatusNotifier) sni_->Remove(slot);
}

void TTrayIcons::SendIcon(int slot) {
    TSlot& s = slots_[slot];
    if (s.xembed) s.xembed->setIcon(s.icon);
    if (kind_ == TKind::StatusNotifier) {
        QList<int> sizes;
        if (s.hasText)
            sizes = QList<int>(IconSizes.begin(), IconSizes.end());
        else
            sizes = {32}; // the program icon exists at 32 pixels only
        sni_->SetIcon(slot, s.icon, sizes);
    }
}

void TTrayIcons::SendToolTip(int slot) {
    TSlot& s = slots_[slot];
    if (s.xembed) s.xembed->setToolTip(s.toolTip);
    if (kind_ == TKind::StatusNotifier) {
        const qsizetype lineEnd = s.toolTip.indexOf(QLatin1Char('\n'));
        sni_->SetToolTip(slot, s.toolTip.left(lineEnd),
                         lineEnd < 0 ? QString() : s.toolTip.mid(lineEnd + 1));
    }
}

void TTrayIcons::SetChannelText(int channel, std::string_view text, TLook look,
                                std::string_view alarm) {
    const int i = channel & 3;
    TSlot& s = slots_[i];
    const std::string_view shown = Trimmed(text);
    s.reported = true;
    if (s.alarm != alarm) {
        s.alarm.assign(alarm);
        s.toolTipStale = true;
    }
    const bool added = !s.present;
    if (!added && s.hasText && s.text == shown && s.look == look) return;
    if (s.hasText && s.previousText == shown && s.previousLook == look) {
        std::swap(s.text, s.previousText);
        std::swap(s.look, s.previousLook);
        std::swap(s.icon, s.previousIcon);
    } else {
        if (s.hasText) {
            s.previousText = s.text;
            s.previousLook = s.look;
            s.previousIcon = s.icon;
        }
        s.text.assign(shown);
        s.look = look;
        s.icon = DigitsIcon(ToQ(shown), i, look);
    }
    s.hasText = true;
    if (added) {
        s.present = true;
        Place(i); // sends the icon too
    } else {
        SendIcon(i);
    }
}

void TTrayIcons::EndReadout(std::string_view title) {
    for (int i = 0; i < 4; ++i) {
        if (slots_[i].present && !slots_[i].reported) Remove(i);
    }
    const bool anyChannel =
        std::any_of(slots_.begin(), slots_.begin() + 4, [](const TSlot& s) { return s.present; });
    if (anyChannel && slots_[ProgramSlot].present) Remove(ProgramSlot);
    if (!anyChannel && !slots_[ProgramSlot].present) {
        slots_[ProgramSlot].present = true;
        Place(ProgramSlot);
    }
    const bool titleChanged = title != title_;
    if (titleChanged) title_.assign(title);
    for (int slot = 0; slot <= ProgramSlot; ++slot) {
        TSlot& s = slots_[slot];
        if (slot < 4 && s.reported) {
            s.reported = false;
        }
        if (!s.present || !(titleChanged || s.toolTipStale)) continue;
        s.toolTipStale = false;
        s.toolTip = slot == ProgramSlot ? ToQ(title_) : ToolTip(slot, s.text, title_, s.alarm);
        SendToolTip(slot);
    }
}

void TTrayIcons::Toggle() {
    if (!window_) return;
    if (window_->isMinimized() || !window_->isVisible())
        ShowWindow();
    else
        window_->showMinimized();
}

void TTrayIcons::ShowWindow() {
    if (!window_) return;
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

void TTrayIcons::Quit() {
    if (window_) window_->close();
}

QMenu* TTrayIcons::Menu() {
    // Made on first use: a menu is a window of its own, costly to keep for a
    // right click that may never come.
    if (!menu_) {
        menu_ = std::make_unique<QMenu>();
        connect(menu_->addAction(QStringLiteral("Näytä")), &QAction::triggered, this,
                &TTrayIcons::ShowWindow);
        connect(menu_->addAction(QStringLiteral("Lopeta")), &QAction::triggered, this,
                &TTrayIcons::Quit);
    }
    return menu_.get();
}

bool TTrayIcons::HasIcon(int channel) const {
    return slots_[channel & 3].present;
}

std::string TTrayIcons::IconText(int channel) const {
    return slots_[channel & 3].text;
}

TLook TTrayIcons::IconLook(int channel) const {
    return slots_[channel & 3].look;
}

bool TTrayIcons::ShowMessage(const QString& title, const QString& text, bool critical) {
    for (TSlot& s : slots_)
        if (s.xembed && s.xembed->isVisible() && QSystemTrayIcon::supportsMessages()) {
            s.xembed->showMessage(
                title, text, critical ? QSystemTrayIcon::Critical : QSystemTrayIcon::Information,
                15000);
            return true;
        }
    return false;
}

QString TTrayIcons::IconToolTip(int channel) const {
    return slots_[channel & 3].toolTip;
}

QIcon TTrayIcons::ChannelIcon(int channel) const {
    return slots_[channel & 3].icon;
}

bool TTrayIcons::HasProgramIcon() const {
    return slots_[ProgramSlot].present;
}

} // namespace Tray

#include "Tray.moc"
