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
    /// Answers the call being served with an error instead of its result.
    void Refuse(const QString& why) {
        if (calledFromDBus()) sendErrorReply(QDBusError::InvalidArgs, why);
    }
};

/// The com.canonical.dbusmenu interface (version 3): the context menu
/// "Näytä", "Lopeta" for hosts that draw menus themselves. The menu never
/// changes, so its revision stays 1 and the signals are declared for the
/// hosts that connect to them, never sent.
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

} // namespace Tray::detail
