// One tray icon: its id, title, image, tooltip and menu, as a StatusNotifierItem or an XEmbed icon.
#pragma once

#include "SniOwner.h"
#include "Tray.h"

#include <QIcon>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QString>
#include <memory>

class QSystemTrayIcon;

namespace Tray::detail {

class TMenuObject;
class TSniItem;
class TSniWatcher;

/// One icon on the desktop's tray. Shown as a StatusNotifierItem, it is an
/// item of its own on the session bus, on a connection of its own so that
/// dropping the connection tells every watcher that the item is gone; shown
/// as XEmbed, it is a Qt tray icon. It keeps its image and tooltip across a
/// change of kind.
class TTrayIcon final : public QObject, public TSniOwner {
    Q_OBJECT
public:
    /// order: 0 to 4, the icon's place among the program's icons; id and
    /// title: the item's Id and Title.
    TTrayIcon(TSniWatcher& watcher, int order, QString id, QString title);
    ~TTrayIcon() override;

    /// Shows the icon as kind (None hides it); a StatusNotifierItem
    /// registers with the watcher, again when it was registered before.
    void Show(TKind kind);
    TKind Kind() const { return kind_; }
    /// An XEmbed icon shown again, so that the tray puts it after those shown before.
    void ShowAgain();
    /// The images sent to hosts that take pixmaps, at these sizes.
    void SetIcon(const QIcon& icon, const QList<int>& sizes);
    /// The first line is the tooltip's title, the rest its text.
    void SetToolTip(const QString& toolTip);
    /// A message beside a shown XEmbed icon (Qt's balloon); false otherwise.
    bool ShowMessage(const QString& title, const QString& text, bool critical);

    int Order() const { return order_; }
    /// The item's bus name and the name of its bus connection.
    QString Service() const;
    QString ConnectionName() const;

signals:
    /// A left click, or Activate.
    void Clicked();
    /// A menu entry chosen in a host's own menu (dbusmenu ids).
    void Chosen(int id);
    /// The host asks for the program's own menu at this point.
    void MenuAsked(QPoint at);

private:
    void Activated() override { emit Clicked(); }
    void MenuChosen(int id) override { emit Chosen(id); }
    void ContextMenuAt(int x, int y) override { emit MenuAsked(QPoint(x, y)); }
    bool Export();
    void Unexport();
    void SendIcon();

    TSniWatcher& watcher_;
    int order_;
    QString id_;
    QString title_;
    QIcon icon_;
    QList<int> sizes_;
    QString toolTip_;
    TKind kind_ = TKind::None;
    std::unique_ptr<TSniItem> item_;
    std::unique_ptr<TMenuObject> menu_;
    std::unique_ptr<QSystemTrayIcon> xembed_;
};

} // namespace Tray::detail
