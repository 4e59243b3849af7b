// Desktop notifications of alarm changes over org.freedesktop.Notifications, with a fallback.
#include "Alarms.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <QtGlobal>

namespace Alarms {

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
constexpr int AnswerTimeoutMs = 5000;

/// The urgency hint's values (a byte on the bus).
enum : uchar { UrgencyNormal = 1, UrgencyCritical = 2 };

} // namespace

struct TNotifier::TImpl {
    TFallback fallback;
    QObject context; ///< owns the calls waiting for an answer; they end with it
};

TNotifier::TNotifier(TFallback fallback) : impl_(std::make_unique<TImpl>()) {
    impl_->fallback = std::move(fallback);
}

TNotifier::~TNotifier() = default;

// Sends ChangeText as the notification's summary with an empty body and replaces_id 0. The
// fallback gets title and text when there is no session bus or the call fails.
void TNotifier::Send(const TChange& change) {
    const std::string text = ChangeText(change);
    const std::string title = "Pemla";
    auto fallBack = [impl = impl_.get(), title, text, critical = change.Entered()] {
        if (impl->fallback) impl->fallback(title, text, critical);
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Queued with context as receiver, so the fallback runs later from the event loop and
        // never inside Send.
        QMetaObject::invokeMethod(&impl_->context, fallBack, Qt::QueuedConnection);
        return;
    }
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"),
                 QVariant::fromValue<uchar>(change.Entered() ? UrgencyCritical : UrgencyNormal));
    hints.insert(QStringLiteral("category"), QStringLiteral("device"));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("pemla"));
    QDBusMessage call =
        QDBusMessage::createMethodCall(Service, Path, Service, QStringLiteral("Notify"));
    // The Notify arguments in order: app name, replaces_id 0, icon, summary, body, actions, hints,
    // and expire_timeout -1 (the server's choice).
    call << QStringLiteral("Pemla") << 0u << QStringLiteral("pemla") << QString::fromStdString(text)
         << QString() << QStringList() << hints << -1;
    // The watcher belongs to context, so destroying the notifier drops calls still waiting,
    // together with their handlers.
    auto* watcher =
        new QDBusPendingCallWatcher(bus.asyncCall(call, AnswerTimeoutMs), &impl_->context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &impl_->context,
                     [watcher, fallBack] {
                         watcher->deleteLater();
                         // An error reply and no answer within AnswerTimeoutMs both count as
                         // failure; the id of a shown notification is not kept.
                         if (watcher->isError()) fallBack();
                     });
}

} // namespace Alarms
