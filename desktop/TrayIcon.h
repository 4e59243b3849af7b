// One tray icon: its id, title, image, tooltip and menu, as a StatusNotifierItem or an XEmbed icon.
#pragma once

#include "SniOwner.h"
#include "SniQueue.h"
#include "Tray.h"

#include <QDBusConnection>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QSystemTrayIcon;

namespace Tray::detail {

class TMenuAdaptor;
class TMenuObject;
class TSniItem;

/// One icon on the desktop's tray. Shown as a StatusNotifierItem, it is an
/// item of its own on the session bus, on a connection of its own so that
/// dropping the connection tells every watcher that the item is gone; shown
/// as XEmbed, it is a Qt tray icon. It keeps its image and tooltip across a
/// change of kind. Nothing it does on the bus waits for the bus: the
/// connection is opened on a thread of its own (BusOpener) and the names
/// asked for without waiting.
class TTrayIcon final : public QObject, public TSniOwner {
    Q_OBJECT
public:
    /// order: 0 to 4, the icon's place among the program's icons; id and
    /// title: the item's Id and Title.
    TTrayIcon(TSniQueue& queue, int order, QString id, QString title);
    ~TTrayIcon() override;

    /// Shows the icon as kind (None hides it); a StatusNotifierItem
    /// registers with the watcher, again when it was registered before.
    void Show(TKind kind);
    /// Puts the StatusNotifierItem on the bus, when its turn to register has
    /// come: a host that looks for items on the bus when it starts finds none
    /// that is about to register. ownName: under its well-known name as well
    /// (a name the host would take it by, beside the connection's). done(true)
    /// once it is there (from the event loop, or at once when it was);
    /// done(false) when the bus refused it, and the icon then shows nowhere.
    /// done is dropped when the icon leaves the bus first.
    void Publish(bool ownName, std::function<void(bool)> done);
    TKind Kind() const { return kind_; }
    /// An XEmbed icon shown again, so that the tray puts it after those shown before.
    void ShowAgain();
    /// The images sent to hosts that take pixmaps, at these sizes.
    void SetIcon(const QIcon& icon, const QList<int>& sizes);
    /// The first line is the tooltip's title, the rest its text.
    void SetToolTip(const QString& toolTip);
    /// The lines the menu shows above "Näytä", not clickable.
    void SetMenuLines(const QStringList& lines);
    /// A StatusNotifierItem's Status: NeedsAttention (true) or Active.
    void SetAttention(bool attention);
    /// A message beside a shown XEmbed icon (Qt's balloon); false otherwise.
    bool ShowMessage(const QString& title, const QString& text, bool critical);

    int Order() const { return order_; }
    /// The item's bus name and the name of its bus connection.
    QString Service() const;
    QString ConnectionName() const;
    /// The item's own connection, once published (else not connected).
    QDBusConnection Connection() const { return connection_; }

signals:
    /// A left click, or Activate.
    void Clicked();
    /// A menu entry chosen in a host's own menu (dbusmenu ids).
    void Chosen(int id);
    /// The host asks for the program's own menu at this point.
    void MenuAsked(QPoint at);
    /// The host gave a token for bringing a window forward with the next
    /// click it sends (xdg-activation on Wayland).
    void ActivationToken(const QString& token);

private:
    void Activated() override { emit Clicked(); }
    void MenuChosen(int id) override { emit Chosen(id); }
    void ContextMenuAt(int x, int y) override { emit MenuAsked(QPoint(x, y)); }
    void TokenGiven(const QString& token) override { emit ActivationToken(token); }
    void Export();
    void Exported(int attempt, const QDBusConnection& connection);
    void Name();
    void Published(bool ok);
    void Unexport();
    void SendIcon();

    static constexpr int NameTimeoutMs = 5000;
    TSniQueue& queue_;
    int order_;
    QString id_;
    QString title_;
    QIcon icon_;
    QList<int> sizes_;
    QString toolTip_;
    QStringList menuLines_;
    bool attention_ = false;
    TKind kind_ = TKind::None;
    bool ownsName_ = false;
    bool wantsName_ = false;
    int exports_ = 0;        ///< the export under way or done; older answers are stale
    bool exporting_ = false; ///< the connection is being opened
    std::function<void(bool)> published_;
    QDBusConnection connection_{QString()};
    std::unique_ptr<TSniItem> item_;
    std::unique_ptr<TMenuObject> menu_;
    TMenuAdaptor* menuAdaptor_ = nullptr; ///< menu_'s, which owns it
    std::unique_ptr<QSystemTrayIcon> xembed_;
};

} // namespace Tray::detail
