// One tray icon on the session bus as an item of its own, or in an XEmbed tray.
#include "TrayIcon.h"

#include "BusOpener.h"
#include "DbusMenu.h"
#include "SniItem.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <unistd.h>

namespace Tray::detail {

namespace {

/// Takes obj off connection at path, so that deleting it asks nothing of Qt's
/// bus thread. Qt ties a registered object's destruction to that thread with
/// a blocking call, which unregistering does not undo; that thread may be
/// waiting for a bus that does not answer (another item's connection being
/// opened), and the window with it.
void Unregister(QDBusConnection& connection, const QString& path, QObject* obj) {
    connection.unregisterObject(path);
    if (obj) QObject::disconnect(obj, &QObject::destroyed, nullptr, nullptr);
}

} // namespace

TTrayIcon::TTrayIcon(TSniQueue& queue, int order, QString id, QString title)
    : queue_(queue), order_(order), id_(std::move(id)), title_(std::move(title)) {}

TTrayIcon::~TTrayIcon() {
    Show(TKind::None);
}

QString TTrayIcon::Service() const {
    return QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(order_);
}

QString TTrayIcon::ConnectionName() const {
    return QStringLiteral("pemla-tray-%1").arg(order_);
}

void TTrayIcon::Show(TKind kind) {
    if (kind == kind_) {
        if (kind_ == TKind::StatusNotifier) queue_.Register(this); // a new watcher
        return;
    }
    if (kind_ == TKind::StatusNotifier) Unexport();
    xembed_.reset();
    kind_ = kind;
    if (kind_ == TKind::StatusNotifier) {
        queue_.Register(this); // on the bus when its turn comes
    } else if (kind_ == TKind::XEmbed) {
        xembed_ = std::make_unique<QSystemTrayIcon>(icon_);
        xembed_->setToolTip(toolTip_);
        connect(xembed_.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger) emit Clicked();
                    if (reason == QSystemTrayIcon::Context) emit MenuAsked(QPoint());
                });
        xembed_->show();
    }
}

void TTrayIcon::ShowAgain() {
    if (!xembed_) return;
    xembed_->hide();
    xembed_->show();
}

void TTrayIcon::Publish(bool ownName, std::function<void(bool)> done) {
    if (kind_ != TKind::StatusNotifier) {
        done(false);
        return;
    }
    published_ = std::move(done);
    wantsName_ = ownName;
    if (item_)
        Name();
    else if (!exporting_)
        Export();
}

void TTrayIcon::Export() {
    exporting_ = true;
    const int attempt = ++exports_;
    BusOpener::Open(ConnectionName(), this, [this, attempt](const QDBusConnection& connection) {
        Exported(attempt, connection);
    });
}

void TTrayIcon::Exported(int attempt, const QDBusConnection& connection) {
    if (attempt != exports_) return; // left the bus meanwhile, which closed the connection
    exporting_ = false;
    auto item = std::make_unique<TSniItem>(*this, id_, title_);
    connect(item.get(), &TSniItem::IdRead, this, [this] { queue_.IdRead(this); });
    new TSniAdaptor(item.get());
    auto menu = std::make_unique<TMenuObject>();
    menu->lines = menuLines_;
    auto* menuAdaptor = new TMenuAdaptor(menu.get(), *this);
    QDBusConnection bus = connection;
    if (!bus.isConnected() || !bus.registerObject(ItemPath, item.get()) ||
        !bus.registerObject(MenuPath, menu.get())) {
        Unregister(bus, ItemPath, item.get());
        BusOpener::Close(ConnectionName());
        kind_ = TKind::None;
        Published(false);
        return;
    }
    connection_ = bus;
    ownsName_ = false;
    item_ = std::move(item);
    item_->attention_ = attention_;
    menu_ = std::move(menu);
    menuAdaptor_ = menuAdaptor;
    SendIcon();
    item_->toolTip_.title = toolTip_.section(QLatin1Char('\n'), 0, 0);
    item_->toolTip_.description = toolTip_.section(QLatin1Char('\n'), 1);
    Name();
}

void TTrayIcon::Name() {
    if (wantsName_ == ownsName_) {
        Published(true);
        return;
    }
    // RequestName and ReleaseName asked without waiting: a bus that does not
    // answer holds up this icon's registration, nothing else.
    const QString bus = QStringLiteral("org.freedesktop.DBus");
    QDBusMessage call = QDBusMessage::createMethodCall(
        bus, QStringLiteral("/org/freedesktop/DBus"), bus,
        wantsName_ ? QStringLiteral("RequestName") : QStringLiteral("ReleaseName"));
    call << Service();
    if (wantsName_) call << 4u; // DBUS_NAME_FLAG_DO_NOT_QUEUE
    const bool wanted = wantsName_;
    const int attempt = exports_;
    auto* pending = new QDBusPendingCallWatcher(connection_.asyncCall(call, NameTimeoutMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, pending, wanted, attempt] {
        pending->deleteLater();
        if (attempt != exports_) return;
        const QDBusPendingReply<uint> reply = *pending;
        // RequestName: 1 the primary owner now, 4 already; ReleaseName: 1 released.
        if (wanted)
            ownsName_ = !reply.isError() && (reply.value() == 1 || reply.value() == 4);
        else if (!reply.isError() && reply.value() == 1)
            ownsName_ = false;
        Published(true);
    });
}

void TTrayIcon::Published(bool ok) {
    auto done = std::move(published_);
    published_ = nullptr;
    if (done) done(ok);
}

void TTrayIcon::Unexport() {
    queue_.Forget(this);
    published_ = nullptr;
    ++exports_; // answers still to come are for a connection that is going
    exporting_ = false;
    // The connection, and the names with it, go on the opener's thread.
    if (item_) {
        Unregister(connection_, ItemPath, item_.get());
        Unregister(connection_, MenuPath, menu_.get());
    }
    BusOpener::Close(ConnectionName());
    connection_ = QDBusConnection(QString());
    ownsName_ = false;
    item_.reset();
    menuAdaptor_ = nullptr;
    menu_.reset();
}

void TTrayIcon::SetIcon(const QIcon& icon, const QList<int>& sizes) {
    icon_ = icon;
    sizes_ = sizes;
    if (xembed_) xembed_->setIcon(icon_);
    if (item_) {
        SendIcon();
        emit item_->NewIcon();
        if (attention_) emit item_->NewAttentionIcon();
    }
}

void TTrayIcon::SetAttention(bool attention) {
    if (attention == attention_) return;
    attention_ = attention;
    if (item_) {
        item_->attention_ = attention_;
        emit item_->NewAttentionIcon();
        emit item_->NewStatus(item_->Status());
    }
}

void TTrayIcon::SetMenuLines(const QStringList& lines) {
    if (lines == menuLines_) return;
    menuLines_ = lines;
    if (menu_) {
        menu_->lines = menuLines_;
        ++menu_->revision;
        emit menuAdaptor_->LayoutUpdated(menu_->revision, MenuRoot);
    }
}

void TTrayIcon::SendIcon() {
    item_->pixmaps_.clear();
    for (int size : sizes_) {
        const QPixmap pixmap = icon_.pixmap(size, size);
        if (!pixmap.isNull()) item_->pixmaps_.append(ToSni(pixmap.toImage()));
    }
}

void TTrayIcon::SetToolTip(const QString& toolTip) {
    toolTip_ = toolTip;
    if (xembed_) xembed_->setToolTip(toolTip_);
    if (item_) {
        item_->toolTip_.title = toolTip_.section(QLatin1Char('\n'), 0, 0);
        item_->toolTip_.description = toolTip_.section(QLatin1Char('\n'), 1);
        emit item_->NewToolTip();
    }
}

bool TTrayIcon::ShowMessage(const QString& title, const QString& text, bool critical) {
    if (!xembed_ || !xembed_->isVisible() || !QSystemTrayIcon::supportsMessages()) return false;
    xembed_->showMessage(
        title, text, critical ? QSystemTrayIcon::Critical : QSystemTrayIcon::Information, 15000);
    return true;
}

} // namespace Tray::detail
