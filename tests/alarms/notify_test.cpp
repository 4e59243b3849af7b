// Alarm notifications as a desktop sees them: a notification server of our own on a private bus.
#include "BusNotifier.h"
#include "BusProgram.h"
#include "Notifier.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantMap>
#include <algorithm>
#include <cstdio>
#include <optional>

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using BusTest::Spin;
using BusTest::WaitUntil;

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");

/// One Notify call as the server received it.
struct Call {
    QString appName;
    uint replacesId = 0;
    QString appIcon;
    QString summary;
    QString body;
    QVariantMap hints;
    int timeout = 0;
};

/// A notification server in miniature: owns org.freedesktop.Notifications on
/// a connection of its own and records every Notify.
class Server : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    Server()
        : name_(QStringLiteral("server%1").arg(++made_)),
          bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name_)) {}
    ~Server() override {
        if (bus_.isConnected()) {
            bus_.unregisterService(Service);
            bus_.unregisterObject(Path);
        }
        bus_ = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(name_);
    }
    bool Start(QString* error) {
        if (!bus_.isConnected()) {
            *error = QStringLiteral("no session bus: ") + bus_.lastError().message();
            return false;
        }
        if (!bus_.registerObject(Path, this, QDBusConnection::ExportAllSlots) ||
            !bus_.registerService(Service)) {
            *error = bus_.lastError().message();
            return false;
        }
        return true;
    }
    std::vector<Call> calls;
    std::vector<uint> closed; ///< CloseNotification's ids, in order

    /// Tells the clients that notification id was closed (reason 2: by the user).
    void CloseByUser(uint id) {
        bus_.send(QDBusMessage::createSignal(Path, Service, QStringLiteral("NotificationClosed"))
                  << id << 2u);
    }

public slots:
    /// As a real server: a new notification gets a new id, a replacement keeps its own.
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
                const QString& summary, const QString& body, const QStringList&,
                const QVariantMap& hints, int timeout) {
        calls.push_back({appName, replacesId, appIcon, summary, body, hints, timeout});
        return replacesId != 0 ? replacesId : 100 + static_cast<uint>(calls.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
        vendor = QStringLiteral("pemla-test");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("test server");
    }
    void CloseNotification(uint id) { closed.push_back(id); }

private:
    static inline int made_ = 0;
    QString name_;
    QDBusConnection bus_;
};

/// The urgency hint as sent: a byte, or -1 where it is missing or of another type.
int Urgency(const Call& call) {
    const QVariant u = call.hints.value(QStringLiteral("urgency"));
    if (u.metaType() != QMetaType::fromType<uchar>()) return -1;
    return u.value<uchar>();
}

/// An alarm's notification: from Pemla, the summary and body given, critical, kept on screen until
/// closed, with the warning sound and the program's desktop entry.
void ExpectAlarm(const Call& call, const std::string& summary, const std::string& body) {
    EXPECT_EQ(call.appName, QStringLiteral("Pemla"));
    EXPECT_EQ(call.summary.toStdString(), summary);
    EXPECT_EQ(call.body.toStdString(), body);
    EXPECT_EQ(Urgency(call), 2);
    EXPECT_EQ(call.timeout, 0);
    EXPECT_EQ(call.hints.value(QStringLiteral("sound-name")).toString(),
              QStringLiteral("dialog-warning"));
    EXPECT_EQ(call.hints.value(QStringLiteral("desktop-entry")).toString(),
              QStringLiteral("pemla"));
}

/// The image-data hint as sent, where it has the type (iiibiiay).
struct Image {
    int width = 0, height = 0, rowStride = 0;
    bool alpha = false;
    int bitsPerSample = 0, channels = 0;
    QByteArray data;
};
std::optional<Image> ImageOf(const Call& call) {
    const QVariant v = call.hints.value(QStringLiteral("image-data"));
    if (v.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
    const QDBusArgument argument = v.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("(iiibiiay)")) return std::nullopt;
    Image image;
    argument.beginStructure();
    argument >> image.width >> image.height >> image.rowStride >> image.alpha >>
        image.bitsPerSample >> image.channels >> image.data;
    argument.endStructure();
    return image;
}

std::string Describe(const std::vector<Call>& calls) {
    std::string text;
    for (const Call& c : calls)
        text += "\n  Notify(" + c.appName.toStdString() + ", replaces " +
                std::to_string(c.replacesId) + ", \"" + c.summary.toStdString() + "\", \"" +
                c.body.toStdString() + "\", urgency " + std::to_string(Urgency(c)) + ", timeout " +
                std::to_string(c.timeout) + ")";
    return text.empty() ? " none" : text;
}

using TKind = Measure::TReading::TKind;

// An alarm entered must stay until the user closes it (MATE's and LXQt's
// servers expired even critical ones after 7 to 10 s) and asks for a sound; a
// short summary, the values in the body.
TEST(Notifier, AnAlarmIsCriticalNeverExpiresAndSoundsItsEndIsNormal) {
    Server server;
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    std::vector<std::string> fallbacks;
    Desktop::TNotifier notifier(
        [&](const std::string&, const std::string& text, bool) { fallbacks.push_back(text); });
    notifier.Send(
        {1, Alarms::TState::Normal, Alarms::TState::High, Measure::TReading::Of(31.2), 30});
    notifier.Send({1, Alarms::TState::High, Alarms::TState::Normal, Measure::TReading::Of(28), 30});
    ASSERT_TRUE(WaitUntil([&] { return server.calls.size() >= 2; }, 5000))
        << Describe(server.calls);
    Spin(200);
    ASSERT_EQ(server.calls.size(), 2u) << Describe(server.calls);
    ExpectAlarm(server.calls[0], "Kanava 2: hälytys", "31\u00A0°C, yläraja 30\u00A0°C");
    const Call& end = server.calls[1];
    EXPECT_EQ(end.summary.toStdString(), "Kanava 2: hälytys ohi");
    EXPECT_EQ(end.body.toStdString(), "28\u00A0°C");
    EXPECT_EQ(Urgency(end), 1);
    EXPECT_EQ(end.timeout, -1);
    EXPECT_FALSE(end.hints.contains(QStringLiteral("sound-name")));
    EXPECT_EQ(end.replacesId, 101u);
    EXPECT_TRUE(fallbacks.empty());
}

TEST(Notifier, EachChangeReplacesItsChannelsNotificationAndCarriesTheHints) {
    Server server;
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    Desktop::TImage icon{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
    auto notifier =
        std::make_unique<Desktop::TNotifier>([](const std::string&, const std::string&, bool) {},
                                             [&icon] {
                                                 return Desktop::TNotifier::TLooks{icon, {}};
                                             });
    using Alarms::TState;
    const Alarms::TChange high1{0, TState::Normal, TState::High, Measure::TReading::Of(31), 30};
    const Alarms::TChange end1{0, TState::High, TState::Normal, Measure::TReading::Of(28), 30};
    const Alarms::TChange lost2{1, TState::Normal, TState::Lost, {TKind::Failed, 0}, {}};
    const Alarms::TChange end2{1, TState::Lost, TState::Off, {TKind::Off, 0}, {}};
    // Each step waits for the service's answers, except the last, whose two
    // changes of one channel come at once: the second must still replace the first.
    const std::vector<std::vector<Alarms::TChange>> steps = {
        {high1, lost2}, {end1}, {end2}, {high1, end1}};
    std::size_t sent = 0;
    for (const auto& step : steps) {
        for (const Alarms::TChange& change : step)
            notifier->Send(change);
        sent += step.size();
        ASSERT_TRUE(WaitUntil([&] { return server.calls.size() >= sent; }, 5000))
            << Describe(server.calls);
        Spin(100); // the answers reach the notifier
    }
    ASSERT_EQ(server.calls.size(), 6u) << Describe(server.calls);
    // Ids: 101 channel 1's, 102 channel 2's; both stay on screen, one each.
    const uint replaces[] = {0, 0, 101, 102, 101, 101};
    const char* summaries[] = {"Kanava 1: hälytys",     "Kanava 2: hälytys",
                               "Kanava 1: hälytys ohi", "Kanava 2: hälytys ohi",
                               "Kanava 1: hälytys",     "Kanava 1: hälytys ohi"};
    const char* bodies[] = {"31\u00A0°C, yläraja 30\u00A0°C",
                            "???, anturi kadonnut",
                            "28\u00A0°C",
                            "pois käytöstä",
                            "31\u00A0°C, yläraja 30\u00A0°C",
                            "28\u00A0°C"};
    for (std::size_t i = 0; i < 6; ++i) {
        const Call& call = server.calls[i];
        EXPECT_EQ(call.replacesId, replaces[i]) << i << Describe(server.calls);
        EXPECT_EQ(call.summary.toStdString(), summaries[i]) << i;
        EXPECT_EQ(call.body.toStdString(), bodies[i]) << i;
        EXPECT_EQ(call.hints.value(QStringLiteral("desktop-entry")).toString(),
                  QStringLiteral("pemla"))
            << i;
        const std::optional<Image> image = ImageOf(call);
        ASSERT_TRUE(image) << i << ": no image-data of type (iiibiiay)";
        EXPECT_EQ(image->width, 2);
        EXPECT_EQ(image->height, 1);
        EXPECT_EQ(image->rowStride, 8);
        EXPECT_TRUE(image->alpha);
        EXPECT_EQ(image->bitsPerSample, 8);
        EXPECT_EQ(image->channels, 4);
        EXPECT_EQ(image->data, QByteArray("\xff\x00\x00\xff\x00\x00\xff\x80", 8));
    }

    // Closed by the user, channel 2's notification is not replaced by its next change.
    server.CloseByUser(102);
    Spin(200);
    notifier->Send(lost2);
    ASSERT_TRUE(WaitUntil([&] { return server.calls.size() >= 7; }, 5000));
    EXPECT_EQ(server.calls[6].replacesId, 0u) << Describe(server.calls);
    Spin(100);

    // At exit each channel's notification is withdrawn, once.
    EXPECT_TRUE(server.closed.empty());
    notifier.reset();
    Spin(200);
    std::sort(server.closed.begin(), server.closed.end());
    EXPECT_EQ(server.closed, (std::vector<uint>{101, 107}));
}

TEST(Notifier, WithoutAServiceTheFallbackShowsIt) {
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(Service).value());
    std::vector<std::pair<std::string, bool>> fallbacks;
    Desktop::TNotifier notifier(
        [&](const std::string& title, const std::string& text, bool critical) {
            EXPECT_EQ(title, "Kanava 1: hälytys");
            fallbacks.emplace_back(text, critical);
        });
    notifier.Send({0, Alarms::TState::Normal, Alarms::TState::Lost, {TKind::Failed, 0}, {}});
    ASSERT_TRUE(WaitUntil([&] { return !fallbacks.empty(); }, 8000));
    EXPECT_EQ(fallbacks[0].first, "???, anturi kadonnut");
    EXPECT_TRUE(fallbacks[0].second);
    Spin(200);
    EXPECT_EQ(fallbacks.size(), 1u);
}

// The headless service's notifier keeps the window's rule, over sd-bus: a
// change of a channel whose notification awaits its id is held back until
// the id is there, then replaces it; at exit the notifications are withdrawn.
TEST(BusNotifier, HoldsAChangeBackUntilItsChannelsIdAndWithdrawsAtExit) {
    Server server;
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    auto notifier = std::make_unique<Service::TBusNotifier>();
    ASSERT_GE(notifier->Poll().fd, 0) << "no session bus for sd-bus";
    // The notifier's bus and the server's (Qt's event loop) in turn.
    auto pump = [&](auto done) {
        return WaitUntil(
            [&] {
                notifier->Process();
                return done();
            },
            5000, 10);
    };
    using Alarms::TState;
    notifier->Send({2, TState::Normal, TState::High, Measure::TReading::Of(41), 40});
    notifier->Send({2, TState::High, TState::Normal, Measure::TReading::Of(38), 40});
    notifier->Send({0, TState::Normal, TState::Lost, {TKind::Failed, 0}, {}});
    ASSERT_TRUE(pump([&] { return server.calls.size() >= 3; })) << Describe(server.calls);
    Spin(200);
    notifier->Process();
    ASSERT_EQ(server.calls.size(), 3u) << Describe(server.calls);
    // Channel 3's alarm, channel 1's (not held up by channel 3), then channel 3's end replacing
    // its alarm.
    const Call& high = server.calls[0];
    ExpectAlarm(high, "Kanava 3: hälytys", "41\u00A0°C, yläraja 40\u00A0°C");
    EXPECT_EQ(high.replacesId, 0u);
    EXPECT_EQ(server.calls[1].summary.toStdString(), "Kanava 1: hälytys");
    EXPECT_EQ(server.calls[1].replacesId, 0u);
    const Call& end = server.calls[2];
    EXPECT_EQ(end.summary.toStdString(), "Kanava 3: hälytys ohi");
    EXPECT_EQ(end.replacesId, 101u);
    EXPECT_EQ(Urgency(end), 1);
    EXPECT_EQ(end.timeout, -1);
    EXPECT_FALSE(end.hints.contains(QStringLiteral("sound-name")));

    // Closed by the user: channel 1's next change opens a new one.
    server.CloseByUser(102);
    Spin(100);
    notifier->Process();
    notifier->Send({0, TState::Lost, TState::Normal, Measure::TReading::Of(20), {}});
    ASSERT_TRUE(pump([&] { return server.calls.size() >= 4; })) << Describe(server.calls);
    EXPECT_EQ(server.calls[3].replacesId, 0u) << Describe(server.calls);
    for (int i = 0; i < 20; ++i) { // the answer (id 104) reaches the notifier
        Spin(10);
        notifier->Process();
    }

    notifier.reset();
    ASSERT_TRUE(WaitUntil([&] { return server.closed.size() >= 2; }, 2000));
    std::sort(server.closed.begin(), server.closed.end());
    EXPECT_EQ(server.closed, (std::vector<uint>{101, 104}));
}

// The built program in a scratch folder with its settings beside it.
class Program : public BusTest::TProgramTest {
protected:
    QString ReadFile(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

TEST_F(Program, AChannelAboveItsHighLimitIsToldOnceWhileItStaysHigh) {
    Server server;
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    // The alarm command records each call, one line of arguments each.
    const QString record = dir_.filePath(QStringLiteral("record"));
    const QString calls = dir_.filePath(QStringLiteral("calls"));
    WriteFile(record, QStringLiteral("#!/bin/sh\necho \"$@\" >>\"%1\"\n").arg(calls));
    QFile::setPermissions(record, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    WriteSettings(QStringLiteral("[KANAVA1]\nUse=1\nAlarmHigh=30\n[KANAVA2]\nUse=1\nAlarmHigh=30\n"
                                 "[PEMLA]\nAlarmCommand=%1 %c %s %t\n")
                      .arg(record));
    StartPemla(QStringLiteral("35,20,20,20"));

    ASSERT_TRUE(WaitUntil([&] { return !server.calls.empty(); }, 10000)) << "no Notify within 10 s";
    // Watch as long again as it takes to lose a probe: nothing more while it stays high.
    Spin(8000);
    ASSERT_EQ(pemla_.state(), QProcess::Running);
    ASSERT_EQ(server.calls.size(), 1u) << Describe(server.calls);
    const Call& call = server.calls[0];
    ExpectAlarm(call, "Kanava 1: hälytys", "35\u00A0°C, yläraja 30\u00A0°C");
    EXPECT_EQ(call.replacesId, 0u);
    // The program's icon goes with it, whatever the icon theme holds.
    const std::optional<Image> image = ImageOf(call);
    ASSERT_TRUE(image) << "no image-data of type (iiibiiay)";
    EXPECT_EQ(image->width, 32);
    EXPECT_EQ(image->height, 32);
    EXPECT_EQ(image->rowStride, 128);
    EXPECT_EQ(image->data.size(), 32 * 32 * 4);
    int opaque = 0;
    for (int i = 3; i < image->data.size(); i += 4)
        opaque += static_cast<uchar>(image->data[i]) == 255;
    EXPECT_GT(opaque, 100) << "the icon is transparent";
    EXPECT_EQ(ReadFile(calls).toStdString(), "1 high 35\n");

    // "Lopeta" or a logout: the alarm's notification leaves the screen with the program.
    pemla_.terminate();
    ASSERT_TRUE(WaitUntil([&] { return pemla_.state() == QProcess::NotRunning; }, 5000));
    ASSERT_TRUE(WaitUntil([&] { return !server.closed.empty(); }, 2000));
    EXPECT_EQ(server.closed, (std::vector<uint>{101}));
}

} // namespace

int main(int argc, char** argv) {
    return BusTest::Main(argc, argv);
}

#include "notify_test.moc"
