// One tray icon on the session bus as an item of its own, or in an XEmbed tray.
#include "TrayIcon.h"

#include "DbusMenu.h"
#include "SniItem.h"
#include "SniWatcher.h"

#include <QDBusConnection>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <unistd.h>

namespace Tray::detail {

TTrayIcon::TTrayIcon(TSniWatcher& watcher, int order, QString id, QString title)
    : watcher_(watcher), order_(order), id_(std::move(id)), title_(std::move(title)) {}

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
        if (kind_ == TKind::StatusNotifier) watcher_.Register(this); // a new watcher
        return;
    }
    if (kind_ == TKind::StatusNotifier) Unexport();
    xembed_.reset();
    kind_ = kind;
    if (kind_ == TKind::StatusNotifier) {
        watcher_.Register(this); // on the bus when its turn comes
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

bool TTrayIcon::Publish(bool ownName) {
    if (kind_ != TKind::StatusNotifier) return false;
    if (!item_ && !Export()) {
        kind_ = TKind::None;
        return false;
    }
    if (ownName == ownsName_) return true;
    QDBusConnection connection(ConnectionName());
    if (ownName)
        ownsName_ = connection.registerService(Service());
    else
        ownsName_ = !connection.unregisterService(Service());
    return true;
}

bool TTrayIcon::Export() {
    QDBusConnection connection =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, ConnectionName());
    auto item = std::make_unique<TSniItem>(*this, id_, title_);
    connect(item.get(), &TSniItem::IdRead, this, [this] { watcher_.IdRead(this); });
    new TSniAdaptor(item.get());
    auto menu = std::make_unique<TMenuObject>();
    menu->lines = menuLines_;
    auto* menuAdaptor = new TMenuAdaptor(menu.get(), *this);
    if (!connection.isConnected() || !connection.registerObject(ItemPath, item.get()) ||
        !connection.registerObject(MenuPath, menu.get())) {
        QDBusConnection::disconnectFromBus(ConnectionName());
        return false;
    }
    ownsName_ = false;
    item_ = std::move(item);
    item_->attention_ = attention_;
    menu_ = std::move(menu);
    menuAdaptor_ = menuAdaptor;
    SendIcon();
    item_->toolTip_.title = toolTip_.section(QLatin1Char('\n'), 0, 0);
    item_->toolTip_.description = toolTip_.section(QLatin1Char('\n'), 1);
    return true;
}

void TTrayIcon::Unexport() {
    watcher_.Forget(this);
    {
        QDBusConnection connection(ConnectionName());
        connection.unregisterObject(ItemPath);
        connection.unregisterObject(MenuPath);
        if (ownsName_) connection.unregisterService(Service());
    }
    ownsName_ = false;
    QDBusConnection::disconnectFromBus(ConnectionName());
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
