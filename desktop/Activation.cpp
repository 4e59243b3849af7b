// The main window's first showing, and the window brought forward: X11's own way, or Wayland's
// xdg-activation with a token.
#include "Activation.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>

namespace Desktop {

namespace {

bool OnWayland() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

const QString ShellService = QStringLiteral("org.gnome.Shell");
const QString ShellPath = QStringLiteral("/org/gnome/Shell");
const QString Properties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString OverviewActive = QStringLiteral("OverviewActive");
constexpr int AnswerTimeoutMs = 1000;

/// Whether GNOME Shell answers that its overview is showing, within
/// AnswerTimeoutMs: the start must not hang on a bus or a shell that does not
/// answer. Without a shell the bus answers at once that there is none.
bool OverviewShowing(QDBusConnection& bus) {
    if (!bus.isConnected()) return false;
    QDBusMessage get =
        QDBusMessage::createMethodCall(ShellService, ShellPath, Properties, QStringLiteral("Get"));
    get << ShellService << OverviewActive;
    const QDBusMessage answer = bus.call(get, QDBus::Block, AnswerTimeoutMs);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return false;
    return answer.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

/// Shows the window minimized once the overview has closed or the shell left.
class TAfterOverview final : public QObject {
    Q_OBJECT
public:
    TAfterOverview(QWidget& window, QDBusConnection bus) : QObject(&window), window_(&window) {
        bus.connect(ShellService, ShellPath, Properties, QStringLiteral("PropertiesChanged"), this,
                    SLOT(Changed(QString, QVariantMap, QStringList)));
        auto* gone = new QDBusServiceWatcher(ShellService, bus,
                                             QDBusServiceWatcher::WatchForUnregistration, this);
        connect(gone, &QDBusServiceWatcher::serviceUnregistered, this, &TAfterOverview::Show);
    }

private slots:
    void Changed(const QString& interface, const QVariantMap& changed, const QStringList&) {
        const auto active = changed.constFind(OverviewActive);
        if (interface == ShellService && active != changed.constEnd() && !active->toBool()) Show();
    }

private:
    void Show() {
        if (window_ && !window_->isVisible()) window_->showMinimized();
        deleteLater();
    }

    QPointer<QWidget> window_;
};

} // namespace

void StartMinimized(QWidget& window) {
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        // Listening first: the overview may close while we ask.
        QDBusConnection bus = QDBusConnection::sessionBus();
        auto* after = bus.isConnected() ? new TAfterOverview(window, bus) : nullptr;
        if (after && OverviewShowing(bus)) return;
        delete after;
    }
    window.showMinimized();
}

void BringForward(QWidget& window, const QString& token) {
    // Qt's Wayland plugin activates with the token it finds in the
    // environment and removes it there; without one it asks the compositor
    // for a token of its own, which a compositor gives only to the window that
    // has the focus.
    if (OnWayland() && !token.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    window.showNormal();
    window.raise();
    window.activateWindow();
    if (OnWayland()) qunsetenv("XDG_ACTIVATION_TOKEN"); // unused: not for what Pemla starts
}

QString TakeLaunchToken() {
    const QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    qunsetenv("XDG_ACTIVATION_TOKEN");
    return token;
}

bool InFront(const QWidget& window) {
    if (!window.isVisible() || window.isMinimized()) return false;
    // A Wayland client is never told that it was minimized.
    return !OnWayland() || window.isActiveWindow();
}

} // namespace Desktop

#include "Activation.moc"
