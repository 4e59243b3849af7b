// One StatusNotifierItem: its state and its org.kde.StatusNotifierItem interface.
#pragma once

#include "SniOwner.h"
#include "SniTypes.h"

#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QObject>

namespace Tray::detail {

/// The state of one item, exported on its own bus connection.
class TSniItem final : public QObject {
    Q_OBJECT
public:
    // Holds the owner by reference, so the owner has to outlive the item; the adaptor's slots
    // reach the tray only through it.
    TSniItem(TSniOwner& owner, QString id, QString title)
        : owner_(owner), id_(std::move(id)), title_(std::move(title)) {}

    TSniOwner& owner_;
    QString id_;
    QString title_;
    // Set by the host's SetIcon, one entry per size that gave a pixmap; served as IconPixmap and,
    // while attention_ holds, as AttentionIconPixmap too.
    TSniPixmaps pixmaps_;
    TSniToolTip toolTip_;
    /// A channel in alarm: Status NeedsAttention, and the icon (the alarm's
    /// tile) is also the attention icon, for hosts that show that one instead.
    bool attention_ = false;

    // The value of the bus property Status, read through the adaptor.
    QString Status() const {
        return attention_ ? QStringLiteral("NeedsAttention") : QStringLiteral("Active");
    }

signals:
    // With setAutoRelaySignals, the adaptor relays these to the bus only because it declares
    // signals of the same names and arguments; renaming one here silently stops its relay.
    void NewIcon();
    void NewToolTip();
    void NewAttentionIcon();
    void NewStatus(const QString& status);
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
    Q_PROPERTY(Tray::detail::TSniPixmaps AttentionIconPixmap READ AttentionIconPixmap)
    Q_PROPERTY(QString AttentionMovieName READ Empty)
    Q_PROPERTY(Tray::detail::TSniToolTip ToolTip READ ToolTip)
    Q_PROPERTY(bool ItemIsMenu READ ItemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ Menu)
public:
    // The adaptor is the item's child, so it is deleted with the item and exported wherever the
    // item object is registered.
    explicit TSniAdaptor(TSniItem* item) : QDBusAbstractAdaptor(item), item_(item) {
        setAutoRelaySignals(true);
    }
    QString Category() const { return QStringLiteral("Hardware"); }
    // Emits IdRead from a getter: the host takes a read of Id as the sign that a tray has taken
    // this item in, and then lets the next item register.
    QString Id() const {
        emit item_->IdRead();
        return item_->id_;
    }
    QString Title() const { return item_->title_; }
    QString Status() const { return item_->Status(); }
    int WindowId() const { return 0; }
    QString Empty() const { return {}; }
    TSniPixmaps IconPixmap() const { return item_->pixmaps_; }
    TSniPixmaps NoPixmaps() const { return {}; }
    // Empty unless the item is in attention, so hosts that prefer the attention icon show the
    // normal pixmaps only then.
    TSniPixmaps AttentionIconPixmap() const {
        return item_->attention_ ? item_->pixmaps_ : TSniPixmaps();
    }
    TSniToolTip ToolTip() const { return item_->toolTip_; }
    bool ItemIsMenu() const { return false; }
    // The same path on every item, as each item and its menu sit on a bus connection of their own.
    QDBusObjectPath Menu() const { return QDBusObjectPath(MenuPath); }

public slots:
    // The click position is not used; the owner decides what activation does.
    void Activate(int, int) { item_->owner_.Activated(); }
    // A middle click acts as the menu's Show entry.
    void SecondaryActivate(int, int) { item_->owner_.MenuChosen(MenuShow); }
    void ContextMenu(int x, int y) { item_->owner_.ContextMenuAt(x, y); }
    void Scroll(int, const QString&) {}
    void ProvideXdgActivationToken(const QString& token) { item_->owner_.TokenGiven(token); }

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

} // namespace Tray::detail
