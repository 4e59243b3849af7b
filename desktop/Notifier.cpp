// Desktop notifications of alarm changes over org.freedesktop.Notifications, with a fallback.
#include "Notifier.h"

#include <QIcon>
#include <QImage>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <QtGlobal>
#include <array>
#include <optional>

namespace Desktop {

using Alarms::TChange;

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
constexpr int AnswerTimeoutMs = 5000;

/// The urgency hint's values (a byte on the bus).
enum : uchar { UrgencyNormal = 1, UrgencyCritical = 2 };

} // namespace

struct TNotifier::TImpl {
    TFallback fallback;
    QVariant image;   ///< the image-data hint, or nothing
    QString iconName; ///< app_icon
    /// Per channel: the id of its notification on screen (0: none), whether
    /// a Notify awaits its answer, and the change that waits for that answer.
    std::array<uint, 4> ids{};
    std::array<bool, 4> pending{};
    std::array<std::optional<TChange>, 4> queued;
    QObject context; ///< owns the calls waiting for an answer; they end with it

    void Dispatch(const TChange& change);
};

namespace {

/// The image-data hint's value: (iiibiiay) width, height, row stride, alpha,
/// bits per sample, channels, pixels.
QVariant ImageHint(const TImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
        return {};
    QDBusArgument argument;
    argument.beginStructure();
    argument << image.width << image.height << image.width * 4 << true << 8 << 4
             << QByteArray(reinterpret_cast<const char*>(image.rgba.data()),
                           static_cast<qsizetype>(image.rgba.size()));
    argument.endStructure();
    return QVariant::fromValue(argument);
}

} // namespace

TImage NotificationImage(const QIcon& icon) {
    const QImage image =
        icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_RGBA8888);
    TImage out{image.width(), image.height(), {}};
    out.rgba.reserve(static_cast<std::size_t>(image.width()) * image.height() * 4);
    for (int y = 0; y < image.height(); ++y) {
        const uchar* row = image.constScanLine(y);
        out.rgba.insert(out.rgba.end(), row, row + static_cast<std::size_t>(image.width()) * 4);
    }
    return out;
}

TNotifier::TNotifier(TFallback fallback, TImage icon, std::string iconName)
    : impl_(std::make_unique<TImpl>()) {
    impl_->fallback = std::move(fallback);
    impl_->image = ImageHint(icon);
    impl_->iconName = QString::fromStdString(iconName);
}

TNotifier::~TNotifier() = default;

void TNotifier::Send(const TChange& change) {
    const std::size_t channel = static_cast<std::size_t>(change.channel & 3);
    if (impl_->pending[channel]) {
        impl_->queued[channel] = change;
        return;
    }
    impl_->Dispatch(change);
}

void TNotifier::TImpl::Dispatch(const TChange& change) {
    const std::size_t channel = static_cast<std::size_t>(change.channel & 3);
    const std::string text = Alarms::ChangeText(change);
    const std::string title = "Pemla";
    auto fallBack = [this, title, text, critical = change.Entered()] {
        if (fallback) fallback(title, text, critical);
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QMetaObject::invokeMethod(&context, fallBack, Qt::QueuedConnection);
        return;
    }
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"),
                 QVariant::fromValue<uchar>(change.Entered() ? UrgencyCritical : UrgencyNormal));
    hints.insert(QStringLiteral("category"), QStringLiteral("device"));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("pemla"));
    if (image.isValid()) hints.insert(QStringLiteral("image-data"), image);
    QDBusMessage call =
        QDBusMessage::createMethodCall(Service, Path, Service, QStringLiteral("Notify"));
    call << QStringLiteral("Pemla") << ids[channel] << iconName << QString::fromStdString(text)
         << QString() << QStringList() << hints << -1;
    pending[channel] = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, AnswerTimeoutMs), &context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context,
                     [this, watcher, channel, fallBack] {
                         watcher->deleteLater();
                         pending[channel] = false;
                         const QDBusPendingReply<uint> reply = *watcher;
                         if (reply.isError())
                             fallBack();
                         else
                             ids[channel] = reply.value();
                         if (queued[channel]) {
                             const TChange next = *queued[channel];
                             queued[channel].reset();
                             Dispatch(next);
                         }
                     });
}

} // namespace Desktop
