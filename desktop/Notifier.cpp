// Desktop notifications of alarm changes over org.freedesktop.Notifications, with a fallback.
#include "Notifier.h"

#include "Utf8.h"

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
#include <utility>
#include <vector>

namespace Desktop {

using Alarms::TChange;
using Alarms::TNotice;

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
constexpr int AnswerTimeoutMs = 5000;
/// How long the exit waits for the bus to take the withdrawals.
constexpr int CloseTimeoutMs = 500;

/// The urgency hint's values (a byte on the bus).
enum : uchar { UrgencyNormal = 1, UrgencyCritical = 2 };

} // namespace

/// Receives NotificationClosed: a D-Bus signal needs a slot on a QObject.
class TClosedReceiver final : public QObject {
    Q_OBJECT
public:
    explicit TClosedReceiver(Alarms::TNotices& notices) : notices_(notices) {}
public slots:
    void Closed(uint id, uint) { notices_.Closed(id); }

private:
    Alarms::TNotices& notices_;
};

struct TNotifier::TImpl {
    TFallback fallback;
    std::function<TLooks()> looks; ///< until asked
    QVariant image;                ///< the image-data hint, or nothing
    QString iconName;              ///< app_icon
    Alarms::TNotices notices;
    TClosedReceiver context{notices}; ///< owns the calls waiting for an answer; they end with it

    void Dispatch(const TNotice& notice);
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

TNotifier::TNotifier(TFallback fallback, std::function<TLooks()> looks)
    : impl_(std::make_unique<TImpl>()) {
    impl_->fallback = std::move(fallback);
    impl_->looks = std::move(looks);
    // Here rather than at the first notice: adding a signal's match waits for Qt's
    // bus thread, which a new connection to a bus that does not answer (a tray
    // item's) may hold for as long as the bus is stopped.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected())
        bus.connect(Service, Path, Service, QStringLiteral("NotificationClosed"), &impl_->context,
                    SLOT(Closed(uint, uint)));
}

TNotifier::~TNotifier() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // All sent at once, then their answers awaited, so that the withdrawals
    // reach the server before the program ends; a server that does not
    // answer costs CloseTimeoutMs once.
    std::vector<QDBusPendingCall> calls;
    for (const std::uint32_t id : impl_->notices.TakeShown()) {
        if (id == 0) continue;
        QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Service,
                                                           QStringLiteral("CloseNotification"));
        call << static_cast<uint>(id);
        calls.push_back(bus.asyncCall(call, CloseTimeoutMs));
    }
    for (QDBusPendingCall& call : calls)
        call.waitForFinished();
}

void TNotifier::Send(const TChange& change) {
    if (impl_->looks) {
        const TLooks looks = std::exchange(impl_->looks, nullptr)();
        impl_->image = ImageHint(looks.icon);
        impl_->iconName = QString::fromStdString(looks.iconName);
    }
    if (const std::optional<TNotice> notice = impl_->notices.Send(change)) impl_->Dispatch(*notice);
}

void TNotifier::TImpl::Dispatch(const TNotice& notice) {
    const int channel = notice.channel;
    auto fallBack = [this, title = notice.summary, text = notice.body, critical = notice.critical] {
        if (fallback) fallback(title, text, critical);
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        notices.Answered(channel, std::nullopt);
        QMetaObject::invokeMethod(&context, fallBack, Qt::QueuedConnection);
        return;
    }
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"),
                 QVariant::fromValue<uchar>(notice.critical ? UrgencyCritical : UrgencyNormal));
    hints.insert(QStringLiteral("category"), QStringLiteral("device"));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("pemla"));
    if (!notice.soundName.empty())
        hints.insert(QStringLiteral("sound-name"), ToQ(notice.soundName));
    if (image.isValid()) hints.insert(QStringLiteral("image-data"), image);
    QDBusMessage call =
        QDBusMessage::createMethodCall(Service, Path, Service, QStringLiteral("Notify"));
    call << QStringLiteral("Pemla") << static_cast<uint>(notice.replacesId) << iconName
         << ToQ(notice.summary) << ToQ(notice.body) << QStringList() << hints
         << static_cast<int>(notice.expireTimeout);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, AnswerTimeoutMs), &context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context,
                     [this, watcher, channel, fallBack] {
                         watcher->deleteLater();
                         const QDBusPendingReply<uint> reply = *watcher;
                         std::optional<std::uint32_t> id;
                         if (reply.isError())
                             fallBack();
                         else
                             id = reply.value();
                         if (const std::optional<TNotice> next = notices.Answered(channel, id))
                             Dispatch(*next);
                     });
}

} // namespace Desktop

#include "Notifier.moc"
