// The tray's context menu on D-Bus: the com.canonical.dbusmenu interface.
#pragma once

#include "SniOwner.h"
#include "SniTypes.h"

#include <QDBusAbstractAdaptor>
#include <QDBusContext>
#include <QObject>
#include <iterator>

namespace Tray::detail {

/// The object a menu is exported as: Qt gives the call being served to it, not to its adaptor.
class TMenuObject final : public QObject, public QDBusContext {
    Q_OBJECT
public:
    /// The lines above "Näytä", not clickable: each channel's value.
    QStringList lines;
    /// Goes up with every change of the lines.
    uint revision = 1;

    /// Answers the call being served with an error instead of its result.
    void Refuse(const QString& why) {
        if (calledFromDBus()) sendErrorReply(QDBusError::InvalidArgs, why);
    }
};

/// The com.canonical.dbusmenu interface (version 3): the context menu for
/// hosts that draw menus themselves: each channel's value ("Kanava 1: 25 °C",
/// not clickable), a separator, "Näytä", "Lopeta". A change of the values
/// sends LayoutUpdated with a new revision; the other signals are declared
/// for the hosts that connect to them, never sent.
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

    bool Known(int id) const {
        return (id >= MenuRoot && id <= MenuQuit) ||
               (id == MenuSeparator && !menu_.lines.isEmpty()) ||
               (id >= MenuChannel && id < MenuChannel + menu_.lines.size());
    }
    /// The entries below the root, in order.
    QList<int> Entries() const {
        QList<int> ids;
        for (int i = 0; i < menu_.lines.size(); ++i)
            ids.append(MenuChannel + i);
        if (!menu_.lines.isEmpty()) ids.append(MenuSeparator);
        ids.append({MenuShow, MenuQuit});
        return ids;
    }

    /// The entry's properties that differ from the defaults, only those
    /// named when names is not empty.
    QVariantMap Properties(int id, const QStringList& names = {}) const {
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
        case MenuSeparator:
            p.insert(QStringLiteral("type"), QStringLiteral("separator"));
            break;
        default:
            if (id >= MenuChannel && id < MenuChannel + menu_.lines.size()) {
                p.insert(QStringLiteral("label"), menu_.lines.at(id - MenuChannel));
                p.insert(QStringLiteral("enabled"), false);
            }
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
            for (int id : Entries())
                layout.children.append(
                    QVariant::fromValue(TMenuLayout{id, Properties(id, names), {}}));
        return menu_.revision;
    }
    QList<Tray::detail::TMenuItem> GetGroupProperties(const QList<int>& ids,
                                                      const QStringList& names) {
        TMenuItems items;
        const QList<int> all = QList<int>{MenuRoot} + Entries();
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
    void Handle(int id, const QString& eventId) {
        // The values are not entries to choose.
        if (eventId == QLatin1String("clicked") && (id == MenuShow || id == MenuQuit))
            owner_.MenuChosen(id);
    }
    void Refuse(int id) { menu_.Refuse(QStringLiteral("no menu entry %1").arg(id)); }

    TMenuObject& menu_;
    TSniOwner& owner_;
};

} // namespace Tray::detail
