// Pemla's tray icons as a desktop panel sees them: a watcher and host of our own on a private bus.
#include "BusProgram.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QXmlStreamReader>
#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

// Readable QStrings in gtest's messages.
void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

// One event of dbusmenu's EventGroup, (isvu).
struct MenuEvent {
    int id = 0;
    QString eventId;
};

QDBusArgument& operator<<(QDBusArgument& argument, const MenuEvent& event) {
    argument.beginStructure();
    argument << event.id << event.eventId << QDBusVariant(0) << 0u;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, MenuEvent& event) {
    QDBusVariant data;
    uint timestamp = 0;
    argument.beginStructure();
    argument >> event.id >> event.eventId >> data >> timestamp;
    argument.endStructure();
    return argument;
}

Q_DECLARE_METATYPE(MenuEvent)

namespace {

using BusTest::Spin;
using BusTest::WaitUntil;

const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString ItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString MenuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString BothChannels = QStringLiteral("[KANAVA1]\nUse=1\n[KANAVA2]\nUse=1\n");

struct Pixmap {
    int width = 0;
    int height = 0;
    QByteArray argb; // ARGB32, network byte order, row by row
};

struct ToolTip {
    QString iconName;
    QList<Pixmap> pixmaps;
    QString title;
    QString description;
};

// Demarshals a(iiay); the caller has checked the signature.
QList<Pixmap> ReadPixmaps(const QDBusArgument& argument) {
    QList<Pixmap> pixmaps;
    argument.beginArray();
    while (!argument.atEnd()) {
        Pixmap pixmap;
        argument.beginStructure();
        argument >> pixmap.width >> pixmap.height >> pixmap.argb;
        argument.endStructure();
        pixmaps.append(pixmap);
    }
    argument.endArray();
    return pixmaps;
}

const Pixmap* FindSize(const QList<Pixmap>& pixmaps, int size) {
    for (const Pixmap& pixmap : pixmaps)
        if (pixmap.width == size && pixmap.height == size) return &pixmap;
    return nullptr;
}

// A pixmap with nothing drawn in it is all transparent.
bool HasOpaquePixel(const Pixmap& pixmap) {
    for (qsizetype i = 0; i + 3 < pixmap.argb.size(); i += 4)
        if (static_cast<unsigned char>(pixmap.argb[i]) != 0) return true;
    return false;
}

// One entry of a menu as the menu's owner lays it out, with the entries below it.
struct MenuEntry {
    int id = -1;
    QVariantMap properties;
    std::vector<MenuEntry> children;
};

// An entry's label, or what stands in its place.
QString LabelOf(const MenuEntry& entry) {
    const auto it = entry.properties.find(QStringLiteral("label"));
    if (it == entry.properties.end()) return QStringLiteral("(no label)");
    if (it->metaType() != QMetaType::fromType<QString>())
        return QStringLiteral("(a label of type ") + QString::fromLatin1(it->typeName()) +
               QStringLiteral(")");
    return it->toString();
}

// Demarshals (ia{sv}av), each child a variant holding the same again.
bool ReadMenuEntry(const QDBusArgument& argument, MenuEntry* entry, QString* error) {
    const QString signature = argument.currentSignature();
    if (signature != QStringLiteral("(ia{sv}av)")) {
        *error = QStringLiteral("a menu entry of signature ") + signature;
        return false;
    }
    argument.beginStructure();
    argument >> entry->id >> entry->properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        const QVariant value = child.variant();
        if (value.metaType() != QMetaType::fromType<QDBusArgument>()) {
            *error = QStringLiteral("a child of entry %1 is a ").arg(entry->id) +
                     QString::fromLatin1(value.typeName());
            return false;
        }
        MenuEntry childEntry;
        if (!ReadMenuEntry(value.value<QDBusArgument>(), &childEntry, error)) return false;
        entry->children.push_back(std::move(childEntry));
    }
    argument.endArray();
    argument.endStructure();
    return true;
}

// Where an item lives on the bus.
struct Item {
    QString service;
    QString path;
    QString Key() const { return service + path; }
};

// Counts the signals of one item.
class ItemSignals : public QObject {
    Q_OBJECT
public:
    int newIcon = 0;
    int newToolTip = 0;
public slots:
    void OnNewIcon() { ++newIcon; }
    void OnNewToolTip() { ++newToolTip; }
};

// A desktop panel in miniature: the watcher that items register with and the
// host that reads them. It has a bus connection of its own, so that ending it
// drops the watcher's name and the unique name the way a panel that quits does.
class Panel : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ RegisteredStatusNotifierItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ IsStatusNotifierHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ ProtocolVersion)

public:
    Panel()
        : connectionName_(QStringLiteral("panel%1").arg(++panelsMade_)),
          bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_)) {}

    ~Panel() override {
        registered_.clear();
        owners_.reset();
        if (bus_.isConnected()) {
            bus_.unregisterService(WatcherService);
            bus_.unregisterObject(WatcherPath);
        }
        bus_ = QDBusConnection(QString()); // the last reference, so that the connection closes
        QDBusConnection::disconnectFromBus(connectionName_);
    }

    // The object first, then the name: whoever sees the name can call at once.
    bool Start(QString* error) {
        if (!bus_.isConnected()) {
            *error = QStringLiteral("no session bus: ") + bus_.lastError().message();
            return false;
        }
        if (!bus_.registerObject(WatcherPath, this,
                                 QDBusConnection::ExportAllSlots |
                                     QDBusConnection::ExportAllSignals |
                                     QDBusConnection::ExportAllProperties)) {
            *error = QStringLiteral("cannot register ") + WatcherPath;
            return false;
        }
        owners_ = std::make_unique<QDBusServiceWatcher>(
            QString(), bus_, QDBusServiceWatcher::WatchForUnregistration);
        connect(owners_.get(), &QDBusServiceWatcher::serviceUnregistered, this,
                &Panel::DropItemsOf);
        if (!bus_.registerService(WatcherService)) {
            *error = WatcherService + QStringLiteral(" is taken: ") + bus_.lastError().message();
            return false;
        }
        return true;
    }

    // The watcher's D-Bus interface.
    QStringList RegisteredStatusNotifierItems() const {
        QStringList keys;
        for (const auto& entry : registered_)
            keys << entry->item.Key();
        return keys;
    }
    bool IsStatusNotifierHostRegistered() const { return true; }
    int ProtocolVersion() const { return 0; }

public slots:
    // Takes a bus name (the item at /StatusNotifierItem there) or an object
    // path (the item at that path on the caller's own connection).
    void RegisterStatusNotifierItem(const QString& serviceOrPath) {
        if (onRegister) onRegister();
        Item item;
        if (serviceOrPath.startsWith(u'/')) {
            item.service = message().service();
            item.path = serviceOrPath;
        } else {
            item.service = serviceOrPath;
            item.path = QStringLiteral("/StatusNotifierItem");
        }
        if (item.service.isEmpty()) {
            sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("no service"));
            return;
        }
        if (Find(item.Key())) return;
        owners_->addWatchedService(item.service);
        if (!bus_.interface()->isServiceRegistered(item.service).value()) {
            sendErrorReply(QDBusError::ServiceUnknown,
                           item.service + QStringLiteral(" is not on the bus"));
            return;
        }
        auto entry = std::make_unique<Registered>();
        entry->item = item;
        bus_.connect(item.service, item.path, ItemInterface, QStringLiteral("NewIcon"),
                     &entry->counts, SLOT(OnNewIcon()));
        bus_.connect(item.service, item.path, ItemInterface, QStringLiteral("NewToolTip"),
                     &entry->counts, SLOT(OnNewToolTip()));
        registered_.push_back(std::move(entry));
        emit StatusNotifierItemRegistered(item.Key());
    }

    void RegisterStatusNotifierHost(const QString&) { emit StatusNotifierHostRegistered(); }

signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

public:
    // Called as each registration arrives, before it is taken.
    std::function<void()> onRegister;

    // The host's side.
    std::vector<Item> Items() const {
        std::vector<Item> items;
        for (const auto& entry : registered_)
            items.push_back(entry->item);
        return items;
    }

    // The signals counted for a registered item; null once it is gone.
    const ItemSignals* Counts(const Item& item) const {
        const Registered* entry = Find(item.Key());
        return entry ? &entry->counts : nullptr;
    }

    // The connections on the bus with an item of Pemla's at /StatusNotifierItem,
    // whether registered or not: what a host that looks for items by itself
    // (GNOME's extension, when it starts) finds.
    int ItemsOnTheBus() {
        int found = 0;
        const QStringList names = bus_.interface()->registeredServiceNames().value();
        for (const QString& name : names) {
            if (!name.startsWith(u':')) continue;
            const std::optional<QString> id =
                String({name, QStringLiteral("/StatusNotifierItem")}, QStringLiteral("Id"));
            if (id && id->startsWith(QStringLiteral("pemla"))) ++found;
        }
        return found;
    }

    // Sends a call and waits for its answer, an error included, serving our
    // own objects meanwhile (an item may call the watcher before it replies).
    QDBusMessage Await(const QDBusMessage& call) {
        QDBusPendingCallWatcher pending(bus_.asyncCall(call, 5000));
        QEventLoop loop;
        connect(&pending, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        if (!pending.isFinished()) loop.exec();
        return pending.reply();
    }

    // The reply to a call when it is one with the signature given.
    std::optional<QDBusMessage> Call(const QDBusMessage& call, const QString& signature) {
        const QDBusMessage reply = Await(call);
        const QString what = call.service() + call.path() + QStringLiteral(" ") + call.interface() +
                             QStringLiteral(".") + call.member() + QStringLiteral(": ");
        if (reply.type() != QDBusMessage::ReplyMessage) {
            lastError_ = what + reply.errorName() + QStringLiteral(" ") + reply.errorMessage();
            return std::nullopt;
        }
        if (reply.signature() != signature) {
            lastError_ = what + QStringLiteral("the reply is ") + reply.signature() +
                         QStringLiteral(", not ") + signature;
            return std::nullopt;
        }
        return reply;
    }

    // One property of any object on the bus.
    std::optional<QVariant> Property(const QString& service, const QString& path,
                                     const QString& interface, const QString& name) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        call << interface << name;
        const std::optional<QDBusMessage> reply = Call(call, QStringLiteral("v"));
        if (!reply) {
            lastError_ = name + QStringLiteral(" of ") + lastError_;
            return std::nullopt;
        }
        return reply->arguments().at(0).value<QDBusVariant>().variant();
    }

    // One property of an item.
    std::optional<QVariant> Get(const Item& item, const QString& name) {
        return Property(item.service, item.path, ItemInterface, name);
    }

    std::optional<QString> String(const Item& item, const QString& name) {
        const std::optional<QVariant> value = Get(item, name);
        if (!value) return std::nullopt;
        if (value->metaType() != QMetaType::fromType<QString>()) {
            lastError_ = name + QStringLiteral(" is not a string but ") + value->typeName();
            return std::nullopt;
        }
        return value->toString();
    }

    std::optional<QList<Pixmap>> IconPixmap(const Item& item,
                                            const QString& name = QStringLiteral("IconPixmap")) {
        const std::optional<QDBusArgument> argument =
            Structured(item, name, QStringLiteral("a(iiay)"));
        if (!argument) return std::nullopt;
        return ReadPixmaps(*argument);
    }

    std::optional<ToolTip> ToolTipOf(const Item& item) {
        const std::optional<QDBusArgument> argument =
            Structured(item, QStringLiteral("ToolTip"), QStringLiteral("(sa(iiay)ss)"));
        if (!argument) return std::nullopt;
        ToolTip toolTip;
        argument->beginStructure();
        *argument >> toolTip.iconName;
        toolTip.pixmaps = ReadPixmaps(*argument);
        *argument >> toolTip.title >> toolTip.description;
        argument->endStructure();
        return toolTip;
    }

    // The object path that the item's Menu property names, on the item's connection.
    std::optional<QString> MenuPathOf(const Item& item) {
        const std::optional<QVariant> value = Get(item, QStringLiteral("Menu"));
        if (!value) return std::nullopt;
        if (value->metaType() != QMetaType::fromType<QDBusObjectPath>()) {
            lastError_ = QStringLiteral("Menu is a ") + QString::fromLatin1(value->typeName()) +
                         QStringLiteral(", not an object path");
            return std::nullopt;
        }
        return value->value<QDBusObjectPath>().path();
    }

    static QDBusMessage MenuCall(const Item& item, const QString& menuPath, const QString& method) {
        return QDBusMessage::createMethodCall(item.service, menuPath, MenuInterface, method);
    }

    // The whole menu: GetLayout(0, -1, []), the root entry with everything below it.
    std::optional<MenuEntry> MenuLayout(const Item& item, const QString& menuPath) {
        QDBusMessage call = MenuCall(item, menuPath, QStringLiteral("GetLayout"));
        call << 0 << -1 << QStringList();
        const std::optional<QDBusMessage> reply = Call(call, QStringLiteral("u(ia{sv}av)"));
        if (!reply) return std::nullopt;
        MenuEntry root;
        if (!ReadMenuEntry(reply->arguments().at(1).value<QDBusArgument>(), &root, &lastError_))
            return std::nullopt;
        return root;
    }

    // GetGroupProperties(ids, []): the entries asked for, without children.
    std::optional<std::vector<MenuEntry>> MenuGroup(const Item& item, const QString& menuPath,
                                                    const QList<int>& ids) {
        QDBusMessage call = MenuCall(item, menuPath, QStringLiteral("GetGroupProperties"));
        call << QVariant::fromValue(ids) << QStringList();
        const std::optional<QDBusMessage> reply = Call(call, QStringLiteral("a(ia{sv})"));
        if (!reply) return std::nullopt;
        const QDBusArgument argument = reply->arguments().at(0).value<QDBusArgument>();
        std::vector<MenuEntry> entries;
        argument.beginArray();
        while (!argument.atEnd()) {
            MenuEntry entry;
            argument.beginStructure();
            argument >> entry.id >> entry.properties;
            argument.endStructure();
            entries.push_back(std::move(entry));
        }
        argument.endArray();
        return entries;
    }

    // The registered items by their Id property.
    std::map<QString, Item> ItemsById() {
        std::map<QString, Item> byId;
        for (const Item& item : Items())
            if (const std::optional<QString> id = String(item, QStringLiteral("Id")))
                byId[*id] = item;
        return byId;
    }

    QString LastError() const { return lastError_; }

private:
    struct Registered {
        Item item;
        ItemSignals counts;
    };

    const Registered* Find(const QString& key) const {
        for (const auto& entry : registered_)
            if (entry->item.Key() == key) return entry.get();
        return nullptr;
    }

    // An item's owner left the bus: its items go.
    void DropItemsOf(const QString& service) {
        owners_->removeWatchedService(service);
        for (auto it = registered_.begin(); it != registered_.end();) {
            if ((*it)->item.service == service) {
                const QString key = (*it)->item.Key();
                it = registered_.erase(it);
                emit StatusNotifierItemUnregistered(key);
            } else {
                ++it;
            }
        }
    }

    // A property of a D-Bus type Qt has no type for, to read (through a const
    // QDBusArgument: the non-const one writes).
    std::optional<QDBusArgument> Structured(const Item& item, const QString& name,
                                            const QString& signature) {
        const std::optional<QVariant> value = Get(item, name);
        if (!value) return std::nullopt;
        if (value->metaType() != QMetaType::fromType<QDBusArgument>()) {
            lastError_ = name + QStringLiteral(" is a ") + value->typeName() +
                         QStringLiteral(", not ") + signature;
            return std::nullopt;
        }
        QDBusArgument argument = value->value<QDBusArgument>();
        if (argument.currentSignature() != signature) {
            lastError_ = name + QStringLiteral(" has the signature ") +
                         argument.currentSignature() + QStringLiteral(", not ") + signature;
            return std::nullopt;
        }
        return argument;
    }

    static inline int panelsMade_ = 0;
    QString connectionName_;
    QDBusConnection bus_;
    std::unique_ptr<QDBusServiceWatcher> owners_;
    std::vector<std::unique_ptr<Registered>> registered_;
    QString lastError_;
};

// A copy of the program in a scratch folder with its settings beside it, and
// the panel it shows its icons on.
class TrayTest : public BusTest::TProgramTest {
protected:
    void TearDown() override {
        TProgramTest::TearDown();
        panel_.reset();
    }

    // Channels 1 and 3 at 25 °C, 2 and 4 at 80 °C.
    void StartPemla() { TProgramTest::StartPemla(QStringLiteral("25,80,25,80")); }

    void StartPanel() {
        panel_ = std::make_unique<Panel>();
        QString error;
        ASSERT_TRUE(panel_->Start(&error)) << error.toStdString();
    }

    bool WaitForItems(std::size_t count, int ms) {
        return WaitUntil([&] { return panel_->Items().size() >= count; }, ms);
    }

    // Polls the item's tooltip until its title is the one given.
    ::testing::AssertionResult WaitForToolTipTitle(const Item& item, const QString& title, int ms) {
        QString seen = QStringLiteral("(none)");
        const bool found = WaitUntil(
            [&] {
                if (const std::optional<ToolTip> toolTip = panel_->ToolTipOf(item))
                    seen = toolTip->title;
                else
                    seen = panel_->LastError();
                return seen == title;
            },
            ms);
        if (found) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "tooltip title of " << item.Key().toStdString() << " is \"" << seen.toStdString()
               << "\", expected \"" << title.toStdString() << "\"";
    }

    std::unique_ptr<Panel> panel_;
};

struct ItemsCase {
    const char* name;
    const char* settings;
    // Id and Title ("" when any) of every item expected.
    std::vector<std::array<const char*, 2>> items;
};

void PrintTo(const ItemsCase& c, std::ostream* os) {
    *os << c.name;
}

class ItemsPerChannel : public TrayTest, public ::testing::WithParamInterface<ItemsCase> {};

// One item per channel in use, named after it; the program's own item when none is.
TEST_P(ItemsPerChannel, RegistersTheItemsOfTheChannelsInUse) {
    const ItemsCase& c = GetParam();
    WriteSettings(QString::fromUtf8(c.settings));
    StartPanel();
    StartPemla();
    ASSERT_TRUE(WaitForItems(c.items.size(), 5000))
        << panel_->Items().size() << " items registered within 5 s";
    Spin(500); // time for any item too many

    const std::map<QString, Item> byId = panel_->ItemsById();
    std::vector<QString> ids;
    for (const auto& [id, item] : byId)
        ids.push_back(id);
    std::vector<QString> expectedIds;
    for (const auto& expected : c.items)
        expectedIds.push_back(QString::fromUtf8(expected[0]));
    EXPECT_EQ(ids, expectedIds) << panel_->LastError().toStdString();
    EXPECT_EQ(panel_->Items().size(), c.items.size());

    for (const auto& [id, title] : c.items) {
        const auto it = byId.find(QString::fromUtf8(id));
        if (it == byId.end()) continue;
        const Item& item = it->second;
        SCOPED_TRACE(id);
        if (*title) {
            EXPECT_EQ(panel_->String(item, QStringLiteral("Title")), QString::fromUtf8(title))
                << panel_->LastError().toStdString();
        }
        const std::optional<QList<Pixmap>> pixmaps = panel_->IconPixmap(item);
        ASSERT_TRUE(pixmaps) << panel_->LastError().toStdString();
        EXPECT_FALSE(pixmaps->isEmpty());
        // Not a menu only: hosts that honour it (GNOME's AppIndicator
        // extension) call Activate on a left click instead of opening the menu.
        const std::optional<QVariant> isMenu = panel_->Get(item, QStringLiteral("ItemIsMenu"));
        ASSERT_TRUE(isMenu) << panel_->LastError().toStdString();
        EXPECT_EQ(isMenu->metaType(), QMetaType::fromType<bool>());
        EXPECT_FALSE(isMenu->toBool());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ItemsPerChannel,
    ::testing::Values(ItemsCase{"ChannelsOneAndTwo",
                                "[KANAVA1]\nUse=1\n[KANAVA2]\nUse=1\n",
                                {{"pemla-kanava1", "Pemla: Kanava 1"},
                                 {"pemla-kanava2", "Pemla: Kanava 2"}}},
                      ItemsCase{"ChannelFourOnly",
                                "[KANAVA1]\nUse=0\n[KANAVA4]\nUse=1\n",
                                {{"pemla-kanava4", "Pemla: Kanava 4"}}},
                      ItemsCase{"NoChannel", "[KANAVA1]\nUse=0\n", {{"pemla", ""}}}),
    [](const ::testing::TestParamInfo<ItemsCase>& info) { return info.param.name; });

// The icons and tooltips show each channel's own temperature.
TEST_F(TrayTest, ItemsCarryTheTemperatures) {
    WriteSettings(BothChannels);
    StartPanel();
    StartPemla();
    ASSERT_TRUE(WaitForItems(2, 5000)) << panel_->Items().size() << " items within 5 s";
    const std::map<QString, Item> byId = panel_->ItemsById();
    ASSERT_EQ(byId.count(QStringLiteral("pemla-kanava1")), 1u) << panel_->LastError().toStdString();
    ASSERT_EQ(byId.count(QStringLiteral("pemla-kanava2")), 1u) << panel_->LastError().toStdString();
    const Item& one = byId.at(QStringLiteral("pemla-kanava1"));
    const Item& two = byId.at(QStringLiteral("pemla-kanava2"));

    ASSERT_TRUE(WaitForToolTipTitle(one, QStringLiteral("Kanava 1: 25\u00A0°C"), 8000));
    ASSERT_TRUE(WaitForToolTipTitle(two, QStringLiteral("Kanava 2: 80\u00A0°C"), 3000));

    const std::optional<QList<Pixmap>> warm = panel_->IconPixmap(one);
    const std::optional<QList<Pixmap>> hot = panel_->IconPixmap(two);
    ASSERT_TRUE(warm && hot) << panel_->LastError().toStdString();
    for (const QList<Pixmap>* pixmaps : {&*warm, &*hot}) {
        EXPECT_FALSE(pixmaps->isEmpty());
        EXPECT_TRUE(FindSize(*pixmaps, 22)) << "no 22 × 22 pixmap";
        EXPECT_TRUE(FindSize(*pixmaps, 32)) << "no 32 × 32 pixmap";
        for (const Pixmap& pixmap : *pixmaps) {
            EXPECT_GT(pixmap.width, 0);
            EXPECT_GT(pixmap.height, 0);
            EXPECT_EQ(pixmap.argb.size(), qsizetype(4) * pixmap.width * pixmap.height)
                << pixmap.width << " × " << pixmap.height;
            EXPECT_TRUE(HasOpaquePixel(pixmap))
                << pixmap.width << " × " << pixmap.height << " is blank";
        }
    }
    int compared = 0;
    for (const Pixmap& pixmap : *warm) {
        const Pixmap* other = FindSize(*hot, pixmap.width);
        if (!other || pixmap.width != pixmap.height) continue;
        ++compared;
        EXPECT_TRUE(pixmap.argb != other->argb) << "25 and 80 look the same at " << pixmap.width;
    }
    EXPECT_GT(compared, 0) << "no size in common";

    const std::optional<ToolTip> toolTip = panel_->ToolTipOf(one);
    ASSERT_TRUE(toolTip) << panel_->LastError().toStdString();
    EXPECT_TRUE(toolTip->description.contains(QStringLiteral("25")) &&
                toolTip->description.contains(QStringLiteral("80")) &&
                toolTip->description.endsWith(QStringLiteral("°C")))
        << "description \"" << toolTip->description.toStdString() << "\"";
}

// A readout that leaves the text as it was sends no new icon.
TEST_F(TrayTest, UnchangedReadoutSendsNoNewIcon) {
    WriteSettings(BothChannels);
    StartPanel();
    StartPemla();
    ASSERT_TRUE(WaitForItems(2, 5000)) << panel_->Items().size() << " items within 5 s";
    const std::map<QString, Item> byId = panel_->ItemsById();
    ASSERT_EQ(byId.count(QStringLiteral("pemla-kanava1")), 1u) << panel_->LastError().toStdString();
    ASSERT_EQ(byId.count(QStringLiteral("pemla-kanava2")), 1u) << panel_->LastError().toStdString();
    const Item& one = byId.at(QStringLiteral("pemla-kanava1"));
    const Item& two = byId.at(QStringLiteral("pemla-kanava2"));

    ASSERT_TRUE(WaitForToolTipTitle(one, QStringLiteral("Kanava 1: 25\u00A0°C"), 8000));
    ASSERT_TRUE(WaitForToolTipTitle(two, QStringLiteral("Kanava 2: 80\u00A0°C"), 3000));
    Spin(300); // signals of the same readout still on their way
    const ItemSignals* countsOne = panel_->Counts(one);
    const ItemSignals* countsTwo = panel_->Counts(two);
    ASSERT_TRUE(countsOne && countsTwo);
    // The program icon gave way to the digits: the signals do reach us.
    EXPECT_GE(countsOne->newIcon, 1)
        << "no NewIcon when the first readout replaced the program icon";
    const int iconsOne = countsOne->newIcon;
    const int iconsTwo = countsTwo->newIcon;

    QElapsedTimer clock;
    clock.start();
    Spin(5000); // three readouts
    ASSERT_EQ(panel_->Counts(one), countsOne) << "item 1 went away";
    ASSERT_EQ(panel_->Counts(two), countsTwo) << "item 2 went away";
    EXPECT_EQ(countsOne->newIcon - iconsOne, 0) << "in " << clock.elapsed() << " ms at 25 °C";
    EXPECT_EQ(countsTwo->newIcon - iconsTwo, 0) << "in " << clock.elapsed() << " ms at 80 °C";
    EXPECT_TRUE(WaitForToolTipTitle(one, QStringLiteral("Kanava 1: 25\u00A0°C"), 0));
}

// A panel that starts after the program still gets its icons.
TEST_F(TrayTest, WatcherThatAppearsLate) {
    WriteSettings(BothChannels);
    StartPemla();
    Spin(3000);
    ASSERT_EQ(pemla_.state(), QProcess::Running) << "pemla ended without a watcher";
    StartPanel();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(WaitForItems(2, 5000)) << panel_->Items().size() << " items within 5 s";
    std::printf("items registered %lld ms after the watcher appeared\n",
                static_cast<long long>(clock.elapsed()));
    const std::map<QString, Item> byId = panel_->ItemsById();
    EXPECT_EQ(byId.count(QStringLiteral("pemla-kanava1")), 1u) << panel_->LastError().toStdString();
    EXPECT_EQ(byId.count(QStringLiteral("pemla-kanava2")), 1u) << panel_->LastError().toStdString();
}

// A panel that restarts (a new watcher, from a new connection) gets the icons again.
TEST_F(TrayTest, WatcherRestarted) {
    WriteSettings(BothChannels);
    StartPanel();
    StartPemla();
    ASSERT_TRUE(WaitForItems(2, 5000)) << panel_->Items().size() << " items within 5 s";

    panel_.reset();
    ASSERT_TRUE(WaitUntil(
        [] {
            return !QDBusConnection::sessionBus().interface()->isServiceRegistered(WatcherService);
        },
        2000))
        << "the old watcher's name stayed on the bus";
    Spin(500);
    ASSERT_EQ(pemla_.state(), QProcess::Running) << "pemla ended when the watcher went away";

    StartPanel();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(WaitForItems(2, 5000)) << panel_->Items().size() << " items within 5 s";
    std::printf("items registered again %lld ms after the new watcher appeared\n",
                static_cast<long long>(clock.elapsed()));
    const std::map<QString, Item> byId = panel_->ItemsById();
    EXPECT_EQ(byId.count(QStringLiteral("pemla-kanava1")), 1u) << panel_->LastError().toStdString();
    EXPECT_EQ(byId.count(QStringLiteral("pemla-kanava2")), 1u) << panel_->LastError().toStdString();
}

// An item is on the bus only from its registration on: a host that looks for
// items by itself when it starts finds none that is about to register (and
// would show it a second time when it does). Without a watcher, and with no X11
// tray to go to, the items leave the bus. A host's activation token is taken.
TEST_F(TrayTest, ItemsAreOnTheBusOnlyWhileRegistered) {
    WriteSettings(QStringLiteral("[KANAVA1]\nUse=1\n[KANAVA2]\nUse=1\n[KANAVA3]\nUse=1\n"));
    Panel looker; // reads the bus; never the watcher
    StartPemla();
    Spin(2500); // the first readout, with no watcher
    ASSERT_EQ(pemla_.state(), QProcess::Running);
    EXPECT_EQ(looker.ItemsOnTheBus(), 0) << "items on the bus with no watcher to register with";

    StartPanel();
    int mostUnregistered = 0;
    panel_->onRegister = [&] {
        const int unregistered = panel_->ItemsOnTheBus() - static_cast<int>(panel_->Items().size());
        mostUnregistered = std::max(mostUnregistered, unregistered);
    };
    ASSERT_TRUE(WaitForItems(3, 8000)) << panel_->Items().size() << " items within 8 s";
    EXPECT_LE(mostUnregistered, 1) << "items waited on the bus unregistered";
    EXPECT_EQ(looker.ItemsOnTheBus(), 3);

    const Item item = panel_->Items().front();
    QDBusMessage provide = QDBusMessage::createMethodCall(
        item.service, item.path, ItemInterface, QStringLiteral("ProvideXdgActivationToken"));
    provide << QStringLiteral("token-from-the-host");
    const QDBusMessage answer = panel_->Await(provide);
    EXPECT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();

    panel_->onRegister = nullptr;
    panel_.reset();
    EXPECT_TRUE(WaitUntil([&] { return looker.ItemsOnTheBus() == 0; }, 3000))
        << looker.ItemsOnTheBus() << " items stayed on the bus without a watcher";
}

// Hosts that draw the menu themselves read it over dbusmenu from the path in
// the item's Menu property: each channel's value (not clickable), a
// separator, "Näytä" and "Lopeta", from each item. A channel in alarm asks
// for attention, with its alarm tile as the attention icon.
TEST_F(TrayTest, ItemsOfferTheirMenuOverDbusmenuAndAnAlarmAsksForAttention) {
    WriteSettings(QStringLiteral("[KANAVA1]\nUse=1\n[KANAVA2]\nUse=1\nAlarmHigh=50\n"));
    StartPanel();
    StartPemla();
    ASSERT_TRUE(WaitForItems(2, 5000)) << panel_->Items().size() << " items within 5 s";
    const std::map<QString, Item> byId = panel_->ItemsById();
    ASSERT_EQ(byId.size(), 2u) << panel_->LastError().toStdString();
    const QString high = QStringLiteral("Kanava 2: 80\u00A0°C, yläraja 50\u00A0°C");
    ASSERT_TRUE(WaitForToolTipTitle(byId.at(QStringLiteral("pemla-kanava2")), high, 8000));
    Spin(300); // the other item's part of the same readout
    const std::vector<QString> labels = {QStringLiteral("Kanava 1: 25\u00A0°C"), high,
                                         QStringLiteral("(no label)"), QStringLiteral("Näytä"),
                                         QStringLiteral("Lopeta")};

    for (const auto& [id, item] : byId) {
        SCOPED_TRACE(id.toStdString());
        const bool alarm = id == QStringLiteral("pemla-kanava2");
        const std::optional<QString> status = panel_->String(item, QStringLiteral("Status"));
        ASSERT_TRUE(status) << panel_->LastError().toStdString();
        EXPECT_EQ(*status, alarm ? QStringLiteral("NeedsAttention") : QStringLiteral("Active"));
        const std::optional<QList<Pixmap>> attention =
            panel_->IconPixmap(item, QStringLiteral("AttentionIconPixmap"));
        const std::optional<QList<Pixmap>> icon = panel_->IconPixmap(item);
        ASSERT_TRUE(attention && icon) << panel_->LastError().toStdString();
        EXPECT_EQ(attention->isEmpty(), !alarm);
        if (alarm && !attention->isEmpty() && !icon->isEmpty()) {
            EXPECT_EQ(attention->front().argb, icon->front().argb);
        }

        const std::optional<QString> menuPath = panel_->MenuPathOf(item);
        ASSERT_TRUE(menuPath) << panel_->LastError().toStdString();
        ASSERT_TRUE(menuPath->startsWith(u'/') && *menuPath != QStringLiteral("/"))
            << "Menu is \"" << menuPath->toStdString() << "\"";

        const std::optional<QVariant> version =
            panel_->Property(item.service, *menuPath, MenuInterface, QStringLiteral("Version"));
        ASSERT_TRUE(version) << panel_->LastError().toStdString();
        EXPECT_STREQ(version->typeName(), "uint");
        EXPECT_EQ(version->toUInt(), 3u);

        const std::optional<MenuEntry> root = panel_->MenuLayout(item, *menuPath);
        EXPECT_TRUE(root) << panel_->LastError().toStdString();
        if (root) {
            EXPECT_EQ(root->id, 0);
            std::vector<int> childIds;
            std::vector<QString> childLabels;
            for (const MenuEntry& child : root->children) {
                childIds.push_back(child.id);
                childLabels.push_back(LabelOf(child));
                EXPECT_TRUE(child.children.empty()) << "entry " << child.id << " has a submenu";
            }
            EXPECT_EQ(childLabels, labels);
            ASSERT_EQ(root->children.size(), 5u);
            // The values cannot be chosen; the separator is one.
            for (int i : {0, 1})
                EXPECT_EQ(root->children[i].properties.value(QStringLiteral("enabled")),
                          QVariant(false))
                    << i;
            EXPECT_EQ(root->children[2].properties.value(QStringLiteral("type")).toString(),
                      QStringLiteral("separator"));
            EXPECT_FALSE(root->children[3].properties.contains(QStringLiteral("enabled")));
            EXPECT_EQ(std::vector<int>(childIds.begin() + 3, childIds.end()),
                      (std::vector<int>{1, 2}));
        }

        const std::optional<std::vector<MenuEntry>> group =
            panel_->MenuGroup(item, *menuPath, {1, 2});
        ASSERT_TRUE(group) << panel_->LastError().toStdString();
        std::vector<int> groupIds;
        std::vector<QString> groupLabels;
        for (const MenuEntry& entry : *group) {
            groupIds.push_back(entry.id);
            groupLabels.push_back(LabelOf(entry));
        }
        EXPECT_EQ(groupIds, (std::vector<int>{1, 2}));
        EXPECT_EQ(groupLabels, std::vector<QString>(labels.begin() + 3, labels.end()));
    }
}

// What a D-Bus interface declares in its introspection: "method Name(in)(out)",
// "signal Name(args)" and "property Name type", sorted.
std::vector<std::string> Declared(const QString& xml, const QString& interface) {
    std::vector<std::string> declared;
    QXmlStreamReader reader(xml);
    bool inside = false;
    QString kind, name, in, out;
    while (!reader.atEnd()) {
        reader.readNext();
        const QString tag = reader.name().toString();
        const QXmlStreamAttributes a = reader.attributes();
        if (reader.isStartElement()) {
            if (tag == QLatin1String("interface"))
                inside = a.value(QLatin1String("name")) == interface;
            if (!inside) continue;
            if (tag == QLatin1String("method") || tag == QLatin1String("signal")) {
                kind = tag;
                name = a.value(QLatin1String("name")).toString();
                in.clear();
                out.clear();
            } else if (tag == QLatin1String("arg")) {
                (a.value(QLatin1String("direction")) == QLatin1String("out") ? out : in) +=
                    a.value(QLatin1String("type"));
            } else if (tag == QLatin1String("property")) {
                declared.push_back("property " +
                                   a.value(QLatin1String("name")).toString().toStdString() + " " +
                                   a.value(QLatin1String("type")).toString().toStdString());
            }
        } else if (reader.isEndElement() && inside) {
            if (tag == QLatin1String("method"))
                declared.push_back("method " + name.toStdString() + "(" + in.toStdString() + ")(" +
                                   out.toStdString() + ")");
            if (tag == QLatin1String("signal"))
                declared.push_back("signal " + name.toStdString() + "(" + (in + out).toStdString() +
                                   ")");
            if (tag == QLatin1String("interface")) inside = false;
        }
    }
    std::sort(declared.begin(), declared.end());
    return declared;
}

// Every method, signal and property of com.canonical.dbusmenu, with the
// signatures of its published interface description: a host that calls one
// that is missing or typed otherwise gets an error and shows no menu.
TEST_F(TrayTest, MenuDeclaresTheWholeDbusmenuInterface) {
    WriteSettings(QStringLiteral("[KANAVA1]\nUse=1\n"));
    StartPanel();
    StartPemla();
    ASSERT_TRUE(WaitForItems(1, 5000)) << "no item within 5 s";
    const Item item = panel_->Items().front();
    const std::optional<QString> menuPath = panel_->MenuPathOf(item);
    ASSERT_TRUE(menuPath) << panel_->LastError().toStdString();
    const std::optional<QDBusMessage> reply = panel_->Call(
        QDBusMessage::createMethodCall(item.service, *menuPath,
                                       QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                       QStringLiteral("Introspect")),
        QStringLiteral("s"));
    ASSERT_TRUE(reply) << panel_->LastError().toStdString();
    std::vector<std::string> expected = {
        "method AboutToShow(i)(b)",
        "method AboutToShowGroup(ai)(aiai)",
        "method Event(isvu)()",
        "method EventGroup(a(isvu))(ai)",
        "method GetGroupProperties(aias)(a(ia{sv}))",
        "method GetLayout(iias)(u(ia{sv}av))",
        "method GetProperty(is)(v)",
        "property IconThemePath as",
        "property Status s",
        "property TextDirection s",
        "property Version u",
        "signal ItemActivationRequested(iu)",
        "signal ItemsPropertiesUpdated(a(ia{sv})a(ias))",
        "signal LayoutUpdated(ui)",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Declared(reply->arguments().at(0).toString(), MenuInterface), expected);
}

// The calls that name several entries at once (Xfce sends only these) act on
// the entries there are and answer the ids there are not; the single calls
// refuse an id there is not.
TEST_F(TrayTest, MenuGroupCallsAnswerTheIdsThereAreNot) {
    qDBusRegisterMetaType<MenuEvent>();
    qDBusRegisterMetaType<QList<MenuEvent>>();
    WriteSettings(QStringLiteral("[KANAVA1]\nUse=1\n"));
    StartPanel();
    StartPemla();
    ASSERT_TRUE(WaitForItems(1, 5000)) << "no item within 5 s";
    const Item item = panel_->Items().front();
    const std::optional<QString> path = panel_->MenuPathOf(item);
    ASSERT_TRUE(path) << panel_->LastError().toStdString();
    auto call = [&](const char* method, const QVariantList& arguments,
                    const char* signature) -> std::optional<QDBusMessage> {
        QDBusMessage message = Panel::MenuCall(item, *path, QString::fromLatin1(method));
        message.setArguments(arguments);
        return panel_->Call(message, QString::fromLatin1(signature));
    };
    auto ints = [](const QVariant& v) { return qdbus_cast<QList<int>>(v); };

    // An unknown entry and an event that does nothing: the program runs on.
    std::optional<QDBusMessage> reply =
        call("EventGroup",
             {QVariant::fromValue(QList<MenuEvent>{{99, QStringLiteral("clicked")},
                                                   {2, QStringLiteral("hovered")}})},
             "ai");
    ASSERT_TRUE(reply) << panel_->LastError().toStdString();
    EXPECT_EQ(ints(reply->arguments().at(0)), QList<int>{99});

    reply = call("AboutToShowGroup", {QVariant::fromValue(QList<int>{0, 1, 2, 42})}, "aiai");
    ASSERT_TRUE(reply) << panel_->LastError().toStdString();
    EXPECT_EQ(ints(reply->arguments().at(0)), QList<int>{}) << "updates needed";
    EXPECT_EQ(ints(reply->arguments().at(1)), QList<int>{42}) << "id errors";

    reply = call("AboutToShow", {0}, "b");
    ASSERT_TRUE(reply) << panel_->LastError().toStdString();
    EXPECT_FALSE(reply->arguments().at(0).toBool());

    reply = call("GetProperty", {1, QStringLiteral("label")}, "v");
    ASSERT_TRUE(reply) << panel_->LastError().toStdString();
    EXPECT_EQ(reply->arguments().at(0).value<QDBusVariant>().variant().toString(),
              QStringLiteral("Näytä"));

    struct Refused {
        const char* method;
        QVariantList arguments;
    };
    const Refused refused[] = {
        {"AboutToShow", {42}},
        {"GetProperty", {42, QStringLiteral("label")}},
        {"GetProperty", {1, QStringLiteral("no-such-property")}},
        {"GetLayout", {42, -1, QStringList()}},
        {"Event", {42, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u}},
    };
    for (const Refused& r : refused) {
        QDBusMessage message = Panel::MenuCall(item, *path, QString::fromLatin1(r.method));
        message.setArguments(r.arguments);
        const QDBusMessage answer = panel_->Await(message);
        EXPECT_EQ(answer.type(), QDBusMessage::ErrorMessage) << r.method;
        EXPECT_EQ(answer.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"))
            << r.method << ": " << answer.errorMessage().toStdString();
    }

    // Only the properties asked for, of every entry when none is named.
    reply = call("GetGroupProperties",
                 {QVariant::fromValue(QList<int>{}), QStringList{QStringLiteral("label")}},
                 "a(ia{sv})");
    ASSERT_TRUE(reply) << panel_->LastError().toStdString();
    std::vector<std::pair<int, QStringList>> entries;
    const QDBusArgument group = reply->arguments().at(0).value<QDBusArgument>();
    group.beginArray();
    while (!group.atEnd()) {
        int id = 0;
        QVariantMap properties;
        group.beginStructure();
        group >> id >> properties;
        group.endStructure();
        entries.emplace_back(id, properties.keys());
    }
    group.endArray();
    const std::vector<std::pair<int, QStringList>> expected = {
        {0, {}}, {1, {QStringLiteral("label")}}, {2, {QStringLiteral("label")}}};
    EXPECT_EQ(entries, expected);

    Spin(300);
    EXPECT_EQ(pemla_.state(), QProcess::Running) << "an event that chose nothing ended the program";
}

struct LopetaCase {
    const char* name;
    bool group; // EventGroup, else Event
};

class LopetaFromTheMenu : public TrayTest, public ::testing::WithParamInterface<LopetaCase> {};

// "Lopeta" clicked in a host's menu ends the program as File, Exit does: the
// settings are saved beside the program and the exit status is 0.
TEST_P(LopetaFromTheMenu, SavesAndEnds) {
    qDBusRegisterMetaType<MenuEvent>();
    qDBusRegisterMetaType<QList<MenuEvent>>();
    WriteSettings(BothChannels);
    StartPanel();
    StartPemla();
    ASSERT_TRUE(WaitForItems(2, 5000)) << panel_->Items().size() << " items within 5 s";
    const std::map<QString, Item> byId = panel_->ItemsById();
    ASSERT_EQ(byId.count(QStringLiteral("pemla-kanava2")), 1u) << panel_->LastError().toStdString();
    const Item& item = byId.at(QStringLiteral("pemla-kanava2"));
    const std::optional<QString> menuPath = panel_->MenuPathOf(item);
    ASSERT_TRUE(menuPath) << panel_->LastError().toStdString();
    ASSERT_EQ(pemla_.state(), QProcess::Running);

    // Channels in use at start count as a change, so closing saves them;
    // without the file only that save can bring it back.
    const QString ini = exe_ + QStringLiteral(".INI");
    ASSERT_TRUE(QFile::remove(ini));
    QDBusMessage event;
    if (GetParam().group) {
        event = panel_->MenuCall(item, *menuPath, QStringLiteral("EventGroup"));
        event << QVariant::fromValue(QList<MenuEvent>{{2, QStringLiteral("clicked")}});
    } else {
        event = panel_->MenuCall(item, *menuPath, QStringLiteral("Event"));
        event << 2 << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    }
    const QDBusMessage reply = panel_->Await(event);
    // The program may be gone before its reply is on the bus; any other error
    // is the call refused.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        EXPECT_EQ(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.NoReply"))
            << reply.errorMessage().toStdString();
    } else if (GetParam().group) {
        EXPECT_EQ(qdbus_cast<QList<int>>(reply.arguments().at(0)), QList<int>{});
    }

    ASSERT_TRUE(WaitUntil([&] { return pemla_.state() == QProcess::NotRunning; }, 5000))
        << "pemla still runs 5 s after Lopeta";
    EXPECT_EQ(pemla_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(pemla_.exitCode(), 0);
    ASSERT_TRUE(QFile::exists(ini)) << "no settings saved at close";
    const QSettings saved(ini, QSettings::IniFormat);
    EXPECT_EQ(saved.value(QStringLiteral("KANAVA1/Use")).toString(), QStringLiteral("1"));
    EXPECT_EQ(saved.value(QStringLiteral("KANAVA2/Use")).toString(), QStringLiteral("1"));
    EXPECT_EQ(saved.value(QStringLiteral("KANAVA3/Use"), QStringLiteral("0")).toString(),
              QStringLiteral("0"));
}

INSTANTIATE_TEST_SUITE_P(Calls, LopetaFromTheMenu,
                         ::testing::Values(LopetaCase{"Event", false},
                                           LopetaCase{"EventGroup", true}),
                         [](const ::testing::TestParamInfo<LopetaCase>& info) {
                             return info.param.name;
                         });

} // namespace

int main(int argc, char** argv) {
    return BusTest::Main(argc, argv);
}

#include "sni_host_test.moc"
