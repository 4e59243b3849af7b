// Section [MQTT], the state payload, and the publisher seen through a real mosquitto broker.
#include "Mqtt.h"
#include "TempDir.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Alarms::TState;

// ---------------------------------------------------------------- settings

struct TSettingsCase {
    const char* what;
    std::string ini;
    bool on;
    const char* errorPart;                        // part of the error; empty where none is expected
    std::function<void(Mqtt::TSettings&)> expect; // changes the defaults into what is expected
};

// Every case is parsed with the host name "kasvihuone". The test checks that the error is plain
// text, that settings exist only where expected and that the error holds the expected part.
// Accepted settings must equal the defaults as changed by the case's expect function.
TEST(MqttSettings, ReadsSectionWithDefaultsAndRefusesBadValues) {
    const std::vector<TSettingsCase> cases = {
        {"no section", "[KANAVA1]\nUse=1\n", false, "", nullptr},
        {"empty host", "[MQTT]\nHost=\n", false, "", nullptr},
        {"defaults", "[MQTT]\nHost=broker\n", true, "", nullptr},
        {"case and blanks", "[mqtt]\n host = broker \nPORT= 1884\n", true, "",
         [](Mqtt::TSettings& s) { s.port = 1884; }},
        {"TLS port", "[MQTT]\nHost=broker\nTLS=1\n", true, "",
         [](Mqtt::TSettings& s) {
             // With TLS on and no Port given, the expected port moves from the plain default to
             // 8883.
             s.tls = true;
             s.port = 8883;
         }},
        {"TLS with CA and own port", "[MQTT]\nHost=broker\nTLS=1\nCAFile=/etc/ca.pem\nPort=9\n",
         true, "",
         [](Mqtt::TSettings& s) {
             // A Port given in the file wins over the TLS default, so port 9 stays.
             s.tls = true;
             s.caFile = "/etc/ca.pem";
             s.port = 9;
         }},
        {"everything",
         "[MQTT]\nHost=broker\nUser=pemla\nPasswordFile=/etc/pemla/salasana\nTopic=talli/"
         "lampo/\nDiscovery=0\nDiscoveryPrefix=ha\n",
         true, "",
         [](Mqtt::TSettings& s) {
             s.user = "pemla";
             s.passwordFile = "/etc/pemla/salasana";
             // The trailing slash of the given Topic is expected gone: "talli/lampo/" is read as
             // "talli/lampo".
             s.topic = "talli/lampo";
             s.discovery = false;
             s.discoveryPrefix = "ha";
         }},
        {"port text", "[MQTT]\nHost=broker\nPort=mqtt\n", false, "Port \"mqtt\"", nullptr},
        {"port zero", "[MQTT]\nHost=broker\nPort=0\n", false, "Port \"0\"", nullptr},
        {"port too big", "[MQTT]\nHost=broker\nPort=65536\n", false, "1 to 65535", nullptr},
        {"port negative", "[MQTT]\nHost=broker\nPort=-1883\n", false, "Port", nullptr},
        {"TLS two", "[MQTT]\nHost=broker\nTLS=2\n", false, "TLS \"2\" must be 0 or 1", nullptr},
        {"discovery yes", "[MQTT]\nHost=broker\nDiscovery=yes\n", false, "Discovery", nullptr},
        {"wildcard topic", "[MQTT]\nHost=broker\nTopic=pemla/#\n", false, "Topic", nullptr},
        {"wildcard prefix", "[MQTT]\nHost=broker\nDiscoveryPrefix=+\n", false, "DiscoveryPrefix",
         nullptr},
        {"relative password file", "[MQTT]\nHost=broker\nUser=u\nPasswordFile=salasana\n", false,
         "absolute", nullptr},
        {"password without user", "[MQTT]\nHost=broker\nPasswordFile=/salasana\n", false,
         "needs a User", nullptr},
        {"CA without TLS", "[MQTT]\nHost=broker\nCAFile=/ca.pem\n", false, "TLS is 0", nullptr},
        // Hexadecimal as everywhere in the file; an empty topic or prefix is the default.
        {"hex port", "[MQTT]\nHost=broker\nPort=0x4E29\n", true, "",
         [](Mqtt::TSettings& s) { s.port = 0x4E29; }},
        {"dollar port", "[MQTT]\nHost=broker\nPort=$75B\n", true, "",
         [](Mqtt::TSettings& s) { s.port = 1883; }},
        {"hex port too big", "[MQTT]\nHost=broker\nPort=0x10000\n", false, "1 to 65535", nullptr},
        {"empty topic and prefix", "[MQTT]\nHost=broker\nTopic=\nDiscoveryPrefix=\n", true, "",
         nullptr},
        {"prefix of slashes", "[MQTT]\nHost=broker\nDiscoveryPrefix=//\n", false,
         "DiscoveryPrefix \"/\"", nullptr},
        // Topics and the user name are UTF-8 on the wire: a file saved as ISO-8859-1 is refused.
        {"UTF-8 topic", "[MQTT]\nHost=broker\nTopic=kasvihuone/l\u00E4mp\u00F6\nUser=m\u00E4ki\n",
         true, "",
         [](Mqtt::TSettings& s) {
             // Multibyte UTF-8 in the topic and the user name is kept byte for byte.
             s.topic = "kasvihuone/l\u00E4mp\u00F6";
             s.user = "m\u00E4ki";
         }},
        {"Latin-1 topic", "[MQTT]\nHost=broker\nTopic=kasvihuone/l\xE4mp\xF6\n", false,
         "Topic \"kasvihuone/l\\xE4mp\\xF6\" is not UTF-8 text", nullptr},
        {"Latin-1 prefix", "[MQTT]\nHost=broker\nDiscoveryPrefix=h\xE4\n", false, "DiscoveryPrefix",
         nullptr},
        {"Latin-1 user", "[MQTT]\nHost=broker\nUser=m\xE4ki\n", false,
         "save the settings file as UTF-8", nullptr},
        {"overlong slash",
         "[MQTT]\nHost=broker\nTopic=a\xC0\xAF"
         "b\n",
         false, "(byte 2)", nullptr},
        {"surrogate", "[MQTT]\nHost=broker\nTopic=a\xED\xA0\x80\n", false, "not UTF-8", nullptr},
        {"control character",
         "[MQTT]\nHost=broker\nTopic=a\x01"
         "b\n",
         false, "Topic", nullptr},
        {"cut character", "[MQTT]\nHost=broker\nTopic=a\xC3\n", false, "not UTF-8", nullptr},
        // A value is refused, never cut, where it is longer than a value may be.
        {"longest topic", "[MQTT]\nHost=broker\nTopic=" + std::string(1023, 'a') + "\n", true, "",
         [](Mqtt::TSettings& s) { s.topic = std::string(1023, 'a'); }},
        {"topic too long", "[MQTT]\nHost=broker\nTopic=" + std::string(1024, 'a') + "\n", false,
         "Topic is longer than 1023 bytes", nullptr},
        {"huge topic", "[MQTT]\nHost=broker\nTopic=" + std::string(70000, 'a') + "\n", false,
         "Topic is longer", nullptr},
        {"host too long", "[MQTT]\nHost=" + std::string(2000, 'h') + "\n", false, "Host is longer",
         nullptr},
    };
    // Every case runs, even after a failure, and SCOPED_TRACE labels each failure with the case's
    // what text.
    for (const TSettingsCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The host name passed here makes up the default topic, which the comparison below expects
        // to be "pemla/kasvihuone".
        const Mqtt::TSettingsRead read = Mqtt::ParseSettings(c.ini, "kasvihuone");
        // The allowed characters are tab, newline and printable ASCII from space to tilde. Any
        // other byte, such as a raw Latin-1 byte echoed from the file, fails, which is why the
        // Latin-1 topic case expects the escaped form "\\xE4" in the text.
        EXPECT_EQ(read.error.find_first_not_of("\t\n !\"#$%&'()*+,-./0123456789:;<=>?@"
                                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                                               "abcdefghijklmnopqrstuvwxyz{|}~"),
                  std::string::npos)
            << "the message is plain text: " << read.error;
        EXPECT_EQ(read.settings.has_value(), c.on);
        // errorPart is an empty string, never null, where no error is expected, so its first
        // character decides which branch applies.
        if (*c.errorPart) {
            EXPECT_NE(read.error.find(c.errorPart), std::string::npos) << read.error;
            // Every refusal must also say that MQTT stays off, so the message alone tells that
            // publishing is disabled.
            EXPECT_NE(read.error.find("MQTT stays off"), std::string::npos) << read.error;
        } else {
            EXPECT_EQ(read.error, "");
        }
        // Cases meant to be off, and cases where parsing wrongly returned nothing (already
        // reported above), have no settings to compare.
        if (!c.on || !read.settings) continue;
        // Every accepted case sets Host=broker, and " broker " in the case-and-blanks case is
        // expected trimmed to it. The remaining fields keep TSettings' defaults unless expect
        // changes them.
        Mqtt::TSettings expected;
        expected.host = "broker";
        expected.topic = "pemla/kasvihuone";
        if (c.expect) c.expect(expected);
        // This compares whole structures, so any field ParseSettings sets beyond what the case
        // names fails the case.
        EXPECT_EQ(*read.settings, expected);
    }
}

// ReadSettings wraps ParseSettings with the reading of the file at the given path.
TEST(MqttSettings, ReadsFileAndTellsWhyItCannot) {
    TempDir dir;
    const std::string path = dir.File("pemla.INI");
    // A missing file is not an error: settings stay off and the error text is empty.
    EXPECT_FALSE(Mqtt::ReadSettings(path, "h").settings); // no file: off, no error
    EXPECT_EQ(Mqtt::ReadSettings(path, "h").error, "");
    // The [MQTT] section is found even after another section.
    WriteText(path, "[KANAVA1]\nUse=1\n[MQTT]\nHost=10.0.0.2\n");
    const Mqtt::TSettingsRead read = Mqtt::ReadSettings(path, "h");
    ASSERT_TRUE(read.settings);
    EXPECT_EQ(read.settings->host, "10.0.0.2");
    // The default topic comes from the host name argument, here "h", giving "pemla/h".
    EXPECT_EQ(read.settings->topic, "pemla/h");
}

// The cases fix the rounding to one decimal. 25.04 gives "25.0" and 21.96 gives "22.0". 105.25,
// which a double holds exactly, rounds up to "105.3". A small negative such as -0.04 gives "0.0",
// not "-0.0". No value, NaN, infinity and the huge 1e300 all give "None".
TEST(MqttPayload, OneDecimalAsTheLogWritesItAndNoneWithoutValue) {
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double Inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<std::optional<double>, std::string>> cases = {
        {25.0, "25.0"}, {25.04, "25.0"}, {21.96, "22.0"},   {-3.46, "-3.5"},
        {-0.04, "0.0"}, {0.0, "0.0"},    {105.25, "105.3"}, {std::nullopt, "None"},
        {NaN, "None"},  {Inf, "None"},   {1e300, "None"},
    };
    // The trace prints -999 for a missing value, since the stream cannot print an optional.
    for (const auto& [value, text] : cases)
        EXPECT_EQ(Mqtt::ValueText(value), text) << (value ? *value : -999);
}

// MachineId must be a pure function of its argument, 12 lowercase hex digits long. When
// /etc/machine-id can be read, the result must not appear inside it.
TEST(MqttIdentity, MachineIdIsStableHexAndHidesItsSource) {
    const std::string a = Mqtt::MachineId("kone");
    EXPECT_EQ(a, Mqtt::MachineId("kone"));
    ASSERT_EQ(a.size(), 12u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string raw = ReadText("/etc/machine-id");
    // When ReadText gives empty text for the file, the source check is skipped and only the shape
    // is tested.
    if (!raw.empty()) {
        EXPECT_EQ(raw.find(a), std::string::npos);
    }
}

// ---------------------------------------------------------------- a real broker

std::string FindBroker() {
    // The two usual install paths. An empty result means mosquitto is absent, and the MqttBroker
    // fixture then skips its tests.
    for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// Binding to port 0 on the loopback address lets the kernel pick an unused port, and getsockname
// reads it back. The socket is closed before returning so that mosquitto can bind the port itself.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    // sin_port is in network byte order, so ntohs turns it into the number a configuration line
    // needs.
    return ntohs(a.sin_port);
}

// Accepts is true once something listens on the loopback port. TBroker polls it to know that
// mosquitto has started.
bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

/// Waits until done() holds, checking every 20 ms, for at most limit.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // done is checked before the deadline, so a condition that already holds returns true at once.
    // false comes only when done still fails after the limit has passed.
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The child sets env, sends its standard output and standard error to the two files and executes
// argv. execv does not search PATH, so argv[0] must be a path. A child whose exec fails exits with
// 127. The parent gets the pid back without waiting.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // setenv runs in the child only, so the test process keeps its own environment.
        for (const auto& [name, value] : env)
            ::setenv(name.c_str(), value.c_str(), 1);
        // O_TRUNC makes each run's files start empty, which the tests rely on when they compare
        // the error text with "".
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execv needs the argument array ended by a null pointer. The c_str pointers stay valid
        // because argv outlives the exec call.
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

/// CPU time, user and system, that a process has used so far, in clock ticks (/proc/PID/stat).
long CpuTicks(pid_t pid) {
    // In /proc/PID/stat the command name sits in parentheses and may itself hold spaces or ')'.
    // Parsing therefore starts after the last ')'.
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name = stat.rfind(')');
    if (name == std::string::npos) throw std::runtime_error("no /proc/PID/stat");
    std::istringstream fields(stat.substr(name + 1));
    std::string field;
    long ticks = 0;
    // The first word after ')' is field 3 (the state), so the count starts at 3. Fields 14 and 15
    // are utime and stime, and they are summed. For example, utime 7 and stime 2 give 9 ticks.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stol(field); // utime, stime
    return ticks;
}

// The raw status of std::system is returned, and 0 means the command ran and exited with 0. All
// output is discarded, so openssl and mosquitto_passwd stay quiet.
int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

/// mosquitto on 127.0.0.1 with a configuration of its own in a scratch folder, no persistence.
class TBroker {
public:
    // The broker starts in the constructor, which throws if nothing accepts on the port within 5
    // s. extra is appended to the generated configuration, for instance for TLS listeners or
    // password settings.
    explicit TBroker(std::string extra = {}, int port = FreePort())
        : port_(port), extra_(std::move(extra)) {
        Start();
    }
    ~TBroker() { Stop(); }

    void Start() {
        const std::string conf = dir_.File("mosquitto.conf");
        // With persistence off, retained messages are lost when the broker stops, which the
        // restart test needs. The log goes to a file for Log(). allow_anonymous true is added only
        // when extra does not set allow_anonymous itself, so the password test can turn anonymous
        // access off.
        WriteText(conf, "user root\npersistence false\nlog_dest file " + dir_.File("broker.log") +
                            "\nlog_type all\nconnection_messages true\n" +
                            (extra_.find("allow_anonymous") == std::string::npos
                                 ? "allow_anonymous true\n"
                                 : "") +
                            "listener " + std::to_string(port_) + " 127.0.0.1\n" + extra_);
        // The standard files of the broker go into the scratch folder, where the error text can be
        // quoted if it fails to start.
        pid_ = Spawn({FindBroker(), "-c", conf}, dir_.File("broker.out"), dir_.File("broker.err"));
        if (!WaitUntil([&] { return Accepts(port_); }, 5s))
            throw std::runtime_error(
                "mosquitto did not start: " + ReadText(dir_.File("broker.err")) +
                ReadText(dir_.File("broker.log")));
    }
    // Stop can be called more than once: pid_ becomes -1 after the wait. Start may follow it and
    // reuses the same port and folder, rewriting the configuration.
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // SIGHUP makes mosquitto read its configuration again, including the password file. This is
    // how the password test lets the broker learn a new password without a restart.
    void Reload() { ::kill(pid_, SIGHUP); }
    int Port() const { return port_; }
    std::string Log() const { return ReadText(dir_.File("broker.log")); }
    const TempDir& Dir() const { return dir_; }

private:
    // dir_ is declared, and so built, before the other members, and Start writes into it from the
    // constructor.
    TempDir dir_;
    int port_;
    std::string extra_;
    pid_t pid_ = -1;
};

// The search resumes one past each hit, so overlapping occurrences count. "aaa" holds "aa" twice.
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// retain is the flag as delivered to the subscriber, not as the publisher sent it. Retained() and
// the discovery-off test tell messages apart by it.
struct TMessage {
    std::string topic;
    std::string payload;
    bool retain = false;
};

/// A libmosquitto client subscribed to everything, keeping what arrives in order.
class TSubscriber {
public:
    // The constructor registers the callbacks, connects, starts libmosquitto's network thread and
    // blocks until the broker has answered the subscription. Anything published after it returns
    // is therefore seen. A null client id asks libmosquitto for a random one, which it allows only
    // with a clean session, the true argument.
    explicit TSubscriber(int port, const std::string& user = {}, const std::string& password = {}) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(nullptr, true, this);
        if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
        mosquitto_message_callback_set(
            mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
                auto* me = static_cast<TSubscriber*>(self);
                std::lock_guard lock(me->mutex_);
                // The payload is copied with its length because it is not nul-terminated and may
                // be empty. Empty payloads are how removed retained topics show.
                me->messages_.push_back({m->topic,
                                         std::string(static_cast<const char*>(m->payload),
                                                     static_cast<std::size_t>(m->payloadlen)),
                                         m->retain});
                me->changed_.notify_all();
            });
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
            // The subscription to "#" at QoS 1 is made only after a successful CONNACK, that is,
            // with rc 0.
            if (rc == 0) mosquitto_subscribe(m, nullptr, "#", 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* me = static_cast<TSubscriber*>(self);
            std::lock_guard lock(me->mutex_);
            // Set on the subscription's acknowledgement, this flag releases the constructor's wait
            // below.
            me->subscribed_ = true;
            me->changed_.notify_all();
        });
        // The keepalive is 30 s. The connection is made before the loop starts, so a refused
        // connection throws at once.
        if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("subscriber cannot connect");
        mosquitto_loop_start(mosq_);
        std::unique_lock lock(mutex_);
        // The wait runs while holding mutex_, which the callbacks release to it through the
        // condition variable.
        if (!changed_.wait_for(lock, 5s, [&] { return subscribed_; }))
            throw std::runtime_error("subscriber not subscribed");
    }
    // The loop is stopped without force after the disconnect, so the network thread ends on its
    // own before the client is destroyed.
    ~TSubscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }

    /// Waits until a message matching the test has arrived (from index from on); its index, or
    /// -1 after limit.
    int WaitFor(const std::function<bool(const TMessage&)>& match, std::size_t from = 0,
                std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        int found = -1;
        // The predicate scans again from `from` each time it is woken. The earliest matching index
        // wins, and found stays -1 if the limit passes first.
        changed_.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < messages_.size(); ++i)
                if (match(messages_[i])) {
                    found = static_cast<int>(i);
                    return true;
                }
            return false;
        });
        return found;
    }
    int WaitFor(const std::string& topic, const std::string& payload, std::size_t from = 0,
                std::chrono::milliseconds limit = 10s) {
        // This overload matches topic and payload exactly, with no wildcards.
        return WaitFor([&](const TMessage& m) { return m.topic == topic && m.payload == payload; },
                       from, limit);
    }

    /// Every retained message the broker holds, by topic: what arrives before a marker this
    /// client publishes after subscribing.
    std::map<std::string, TMessage> Retained() {
        // A client that has just subscribed receives each retained message with the retain flag
        // set, while messages forwarded later carry it cleared. The broker delivers one client's
        // messages in order, so the flagged messages before the marker's return are the whole
        // retained set.
        const std::string marker = "test/marker/" + std::to_string(++markers_);
        // The marker goes out at QoS 1 and is not retained, so it never joins the set being read.
        mosquitto_publish(mosq_, nullptr, marker.c_str(), 1, "x", 1, false);
        const int at = WaitFor(marker, "x");
        if (at < 0) throw std::runtime_error("marker lost");
        std::lock_guard lock(mutex_);
        std::map<std::string, TMessage> retained;
        // A later message on the same topic overwrites an earlier one in the map.
        for (int i = 0; i < at; ++i)
            if (messages_[static_cast<std::size_t>(i)].retain)
                retained[messages_[static_cast<std::size_t>(i)].topic] =
                    messages_[static_cast<std::size_t>(i)];
        return retained;
    }

    // The copy is taken under the lock, so callers can iterate while new messages still arrive.
    std::vector<TMessage> Messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t Size() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }

private:
    // Owned by this object: created in the constructor and destroyed in the destructor.
    mosquitto* mosq_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TMessage> messages_;
    bool subscribed_ = false;
    // Each Retained() call gets a new marker topic, so an earlier marker can never end a later
    // read.
    int markers_ = 0;
};

/// What a fresh subscriber finds retained on the broker.
std::map<std::string, TMessage> RetainedOn(int port, const std::string& user = {},
                                           const std::string& password = {}) {
    // A new client is needed, since only a fresh subscription makes the broker send its retained
    // messages with the flag set.
    TSubscriber fresh(port, user, password);
    return fresh.Retained();
}

// Must match the machineId that ConfigFor sets, since discovery topics and unique ids are built
// from it.
constexpr const char* Id = "0123456789ab";
// Discovery configs are expected under homeassistant/<component>/pemla_<id>_kanavaN/config.
// Channel 2 has a sensor config but, lacking limits, no binary sensor.
const std::string Sensor1 = "homeassistant/sensor/pemla_0123456789ab_kanava1/config";
const std::string Sensor2 = "homeassistant/sensor/pemla_0123456789ab_kanava2/config";
const std::string Binary1 = "homeassistant/binary_sensor/pemla_0123456789ab_kanava1/config";
const std::string Binary2 = "homeassistant/binary_sensor/pemla_0123456789ab_kanava2/config";

/// Texts told by the publisher, thread-safe.
struct TTold {
    std::mutex mutex;
    std::vector<std::string> texts;
    // The sink captures this, so the TTold must outlive the publisher that calls it. The tests
    // declare it before the publisher, so it is destroyed after.
    std::function<void(const std::string&)> Sink() {
        return [this](const std::string& t) {
            std::lock_guard lock(mutex);
            texts.push_back(t);
        };
    }
    std::vector<std::string> Texts() {
        std::lock_guard lock(mutex);
        return texts;
    }
};

// Every state topic in these tests starts with pemla/koe, and the device name is built from the
// host name "koe". The trouble sink is set only when told is given.
Mqtt::TPublisher::TConfig ConfigFor(int port, TTold* told = nullptr) {
    Mqtt::TPublisher::TConfig c;
    c.settings.host = "127.0.0.1";
    c.settings.port = port;
    c.settings.topic = "pemla/koe";
    c.hostName = "koe";
    c.machineId = Id;
    if (told) c.troubleSink = told->Sink();
    return c;
}

// Channel 1 is in use with 25.04, which publishes as "25.0", a normal alarm state and limits.
// Channel 2 is in use with no reading, an unknown state and no limits. Every other channel stays
// value-initialised and out of use.
Mqtt::TSnapshot TwoChannels() {
    Mqtt::TSnapshot s{};
    s[0] = {true, 25.04, TState::Normal, true};
    s[1] = {true, std::nullopt, TState::Unknown, false};
    return s;
}

// Text that is not a JSON object gives an empty object, so the field checks fail instead of
// crashing.
QJsonObject Json(const std::string& text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

class MqttBroker : public ::testing::Test {
protected:
    // GTEST_SKIP in SetUp skips the test body, so machines without mosquitto skip rather than
    // fail.
    void SetUp() override {
        if (FindBroker().empty()) GTEST_SKIP() << "mosquitto is not installed";
    }
};

TEST_F(MqttBroker, PublishesDiscoveryAndStatesRetained) {
    TBroker broker;
    TSubscriber live(broker.Port());
    TTold told;
    Mqtt::TPublisher publisher(ConfigFor(broker.Port(), &told));
    publisher.Publish(TwoChannels());
    // Reading the retained set waits until the last state topic has been seen live.
    ASSERT_GE(live.WaitFor("pemla/koe/kanava2/alarm", "unknown"), 0);

    const std::map<std::string, TMessage> r = RetainedOn(broker.Port());
    const std::map<std::string, std::string> states = {
        {"pemla/koe/status", "online"},         {"pemla/koe/kanava1", "25.0"},
        {"pemla/koe/kanava1/alarm", "normal"},  {"pemla/koe/kanava2", "None"},
        {"pemla/koe/kanava2/alarm", "unknown"},
    };
    for (const auto& [topic, payload] : states) {
        ASSERT_TRUE(r.count(topic)) << topic;
        EXPECT_EQ(r.at(topic).payload, payload) << topic;
    }
    for (const auto& [topic, message] : r)
        EXPECT_TRUE(message.retain) << topic;
    // Channels out of use and a channel without limits have no configs.
    EXPECT_FALSE(r.count(Binary2));
    EXPECT_FALSE(r.count("homeassistant/sensor/pemla_0123456789ab_kanava3/config"));
    EXPECT_FALSE(r.count("pemla/koe/kanava3"));
    // 5 state topics plus Sensor1, Sensor2 and Binary1 make 8 retained messages, and nothing else
    // may be retained.
    EXPECT_EQ(r.size(), states.size() + 3); // two sensors and one binary sensor

    ASSERT_TRUE(r.count(Sensor1));
    const QJsonObject sensor = Json(r.at(Sensor1).payload);
    EXPECT_EQ(sensor["name"].toString(), "Kanava 1");
    EXPECT_EQ(sensor["unique_id"].toString(), "pemla_0123456789ab_kanava1");
    EXPECT_EQ(sensor["state_topic"].toString(), "pemla/koe/kanava1");
    EXPECT_EQ(sensor["device_class"].toString(), "temperature");
    EXPECT_EQ(sensor["state_class"].toString(), "measurement");
    // The unit is the degree sign in UTF-8 followed by C.
    EXPECT_EQ(sensor["unit_of_measurement"].toString(), QString::fromUtf8("\u00B0C"));
    EXPECT_EQ(sensor["suggested_display_precision"].toInt(-1), 1);
    EXPECT_EQ(sensor["availability_topic"].toString(), "pemla/koe/status");
    const QJsonObject device = sensor["device"].toObject();
    EXPECT_EQ(device["identifiers"].toArray().at(0).toString(), "pemla_0123456789ab");
    EXPECT_EQ(device["name"].toString(), "Pemla koe");
    EXPECT_FALSE(device["model"].toString().isEmpty());
    EXPECT_FALSE(device["sw_version"].toString().isEmpty());
    // The same device for every channel, a unique id for each.
    const QJsonObject sensor2 = Json(r.at(Sensor2).payload);
    // Comparing whole JSON objects requires every device field to be the same in both configs.
    EXPECT_EQ(sensor2["device"].toObject(), device);
    EXPECT_EQ(sensor2["unique_id"].toString(), "pemla_0123456789ab_kanava2");

    const QJsonObject alarm = Json(r.at(Binary1).payload);
    EXPECT_EQ(alarm["device_class"].toString(), "problem");
    EXPECT_EQ(alarm["state_topic"].toString(), "pemla/koe/kanava1/alarm");
    EXPECT_EQ(alarm["unique_id"].toString(), "pemla_0123456789ab_kanava1_alarm");
    EXPECT_EQ(alarm["device"].toObject(), device);
    // The alarm config turns the alarm state text into ON or OFF through a template, and the check
    // only requires that it mentions the high state.
    EXPECT_TRUE(alarm["value_template"].toString().contains("'high'"));
    EXPECT_EQ(alarm["payload_on"].toString(), "ON");

    // A clean first connection leaves no trouble text and tells the sink nothing.
    EXPECT_TRUE(publisher.Connected());
    EXPECT_EQ(publisher.Trouble(), "");
    EXPECT_TRUE(told.Texts().empty());
}

TEST_F(MqttBroker, SendsChangesAndTheAlarmAndRemovesAChannelSwitchedOff) {
    TBroker broker;
    TSubscriber live(broker.Port());
    Mqtt::TPublisher publisher(ConfigFor(broker.Port()));
    Mqtt::TSnapshot s = TwoChannels();
    publisher.Publish(s);
    ASSERT_GE(live.WaitFor("pemla/koe/kanava1", "25.0"), 0);

    // Both the value and the alarm state change in one snapshot, so both topics must go out again.
    s[0].celsius = 30.2;
    s[0].alarm = TState::High;
    publisher.Publish(s);
    int at = live.WaitFor("pemla/koe/kanava1/alarm", "high");
    ASSERT_GE(at, 0);
    ASSERT_GE(live.WaitFor("pemla/koe/kanava1", "30.2"), 0);

    // A change below the last decimal sends nothing; the next real change shows that.
    s[0].celsius = 30.18;
    publisher.Publish(s);
    s[1].celsius = 19.0;
    s[1].alarm = TState::Normal;
    publisher.Publish(s);
    // Channel 2's change comes after the 30.18 snapshot, so once it has arrived the counts below
    // include anything that snapshot could have sent.
    const int later = live.WaitFor("pemla/koe/kanava2", "19.0", static_cast<std::size_t>(at));
    ASSERT_GE(later, 0);
    int values = 0;
    int highs = 0;
    for (const TMessage& m : live.Messages()) {
        values += m.topic == "pemla/koe/kanava1" && m.payload == "30.2";
        highs += m.topic == "pemla/koe/kanava1/alarm" && m.payload == "high";
    }
    // Counted over every message since the start, so a second "30.2" would show here.
    EXPECT_EQ(values, 1); // the same decimal is not sent again within the minute
    EXPECT_EQ(highs, 1);  // nor is the same alarm state

    // An empty channel is out of use. Its discovery configs must be cleared with empty retained
    // payloads, and its state topics must vanish from the retained set as well.
    s[0] = {};
    publisher.Publish(s);
    ASSERT_GE(live.WaitFor(Sensor1, "", static_cast<std::size_t>(later)), 0);
    ASSERT_GE(live.WaitFor(Binary1, "", static_cast<std::size_t>(later)), 0);
    const std::map<std::string, TMessage> r = RetainedOn(broker.Port());
    EXPECT_FALSE(r.count(Sensor1));
    EXPECT_FALSE(r.count(Binary1));
    EXPECT_FALSE(r.count("pemla/koe/kanava1"));
    EXPECT_FALSE(r.count("pemla/koe/kanava1/alarm"));
    EXPECT_TRUE(r.count(Sensor2));
    // Channel 2 keeps its config and its latest value, "19.0".
    EXPECT_EQ(r.at("pemla/koe/kanava2").payload, "19.0");
}

// With a 400 ms refresh over the 1.2 s loop, about 3 further sends are expected. The bounds 3 to 5
// leave room for timing, while sending with each of the 24 snapshots would fail.
TEST_F(MqttBroker, AnUnchangedValueIsSentOnlyOncePerRefreshTime) {
    TBroker broker;
    TSubscriber live(broker.Port());
    Mqtt::TPublisher::TConfig config = ConfigFor(broker.Port());
    config.refresh = 400ms;
    Mqtt::TPublisher publisher(config);
    const auto sends = [&](const std::string& topic) {
        int n = 0;
        for (const TMessage& m : live.Messages())
            n += m.topic == topic;
        return n;
    };
    publisher.Publish(TwoChannels());
    ASSERT_GE(live.WaitFor("pemla/koe/kanava1", "25.0"), 0);
    // Snapshots every 50 ms for 1.2 s, as readouts would come, all with the same values: the
    // value goes again at each refresh time (3 more), not with each snapshot (24).
    const auto end = Clock::now() + 1200ms;
    while (Clock::now() < end) {
        publisher.Publish(TwoChannels());
        std::this_thread::sleep_for(50ms);
    }
    // The returned map is not used; only the wait for the marker matters here.
    live.Retained(); // a round trip through the broker after the last snapshot
    EXPECT_GE(sends("pemla/koe/kanava1"), 3);
    EXPECT_LE(sends("pemla/koe/kanava1"), 5);
    EXPECT_GE(sends("pemla/koe/kanava2"), 3); // "None" too
    EXPECT_LE(sends("pemla/koe/kanava2"), 5);
    // The alarm state and the discovery config each go out once, however many snapshots repeat
    // them.
    EXPECT_EQ(sends("pemla/koe/kanava1/alarm"), 1); // the alarm state only when it changes
    EXPECT_EQ(sends(Sensor1), 1);
}

TEST_F(MqttBroker, ANewRunReplacesWhatTheLastOneLeftRetained) {
    TBroker broker;
    {
        Mqtt::TPublisher first(ConfigFor(broker.Port()));
        first.Publish(TwoChannels());
        // A fresh subscriber is made on every poll, so each poll sees the retained set as it
        // stands then.
        ASSERT_TRUE(WaitUntil([&] {
            const std::map<std::string, TMessage> r = RetainedOn(broker.Port());
            return r.count(Binary1) && r.count(Sensor2) && r.count("pemla/koe/kanava1/alarm");
        }));
    }
    // The next run has discovery off, and channel 1's joystick fails from the start: the monitor
    // has not judged it yet (Off), and the last run's "normal" must not stand beside "None".
    TSubscriber live(broker.Port());
    // The first publisher has already been destroyed at the end of the block above, so only this
    // run talks to the broker from here on.
    Mqtt::TPublisher::TConfig config = ConfigFor(broker.Port());
    config.settings.discovery = false;
    Mqtt::TPublisher publisher(config);
    Mqtt::TSnapshot s = TwoChannels();
    s[0].celsius.reset();
    s[0].alarm = TState::Off;
    publisher.Publish(s);
    // An Off state is published as "unknown".
    ASSERT_GE(live.WaitFor("pemla/koe/kanava1/alarm", "unknown"), 0);
    // With discovery off, the run sends an empty payload to clear the previous run's Sensor1
    // config.
    ASSERT_GE(live.WaitFor(Sensor1, ""), 0);
    const std::map<std::string, TMessage> r = RetainedOn(broker.Port());
    EXPECT_EQ(r.at("pemla/koe/kanava1").payload, "None");
    EXPECT_EQ(r.at("pemla/koe/kanava1/alarm").payload, "unknown");
    for (const auto& [topic, message] : r)
        EXPECT_NE(topic.rfind("homeassistant/", 0), 0u) << topic << " still retained";
    for (const TMessage& m : live.Messages()) {
        // live subscribed after the first run, so that run's retained configs reached it flagged
        // as retained. Unflagged messages were therefore forwarded from this run's publishes.
        if (!m.retain && m.topic.rfind("homeassistant/", 0) == 0) { // sent by this run
            EXPECT_EQ(m.payload, "") << m.topic << ": discovery is off";
        }
    }
}

// Without persistence the restarted broker holds nothing, so only a publisher that republishes on
// reconnect can pass.
TEST_F(MqttBroker, BrokerRestartedWithoutPersistenceGetsEverythingAgain) {
    TBroker broker;
    TTold told;
    Mqtt::TPublisher publisher(ConfigFor(broker.Port(), &told));
    publisher.Publish(TwoChannels());
    ASSERT_TRUE(WaitUntil([&] { return RetainedOn(broker.Port()).count(Binary1) > 0; }));

    broker.Stop();
    // Waiting until the publisher sees the loss makes sure the restart below is a real reconnect.
    ASSERT_TRUE(WaitUntil([&] { return !publisher.Connected(); }));
    // Start reuses the same port, so the publisher's retries reach the new broker at the same
    // address.
    broker.Start();
    // Nothing new is handed over: the reconnect alone brings discovery and states back.
    std::map<std::string, TMessage> r;
    // Each poll reads the retained set through a fresh subscriber, for up to 15 s to allow for the
    // publisher's retry delay.
    ASSERT_TRUE(WaitUntil(
        [&] {
            r = RetainedOn(broker.Port());
            return r.count("pemla/koe/kanava2/alarm") > 0;
        },
        15s));
    // operator[] gives an empty message for a missing topic, so a missing status fails on its
    // payload.
    EXPECT_EQ(r["pemla/koe/status"].payload, "online");
    EXPECT_EQ(r["pemla/koe/kanava1"].payload, "25.0");
    EXPECT_TRUE(r.count(Sensor1));
    EXPECT_TRUE(r.count(Binary1));
    EXPECT_TRUE(publisher.Connected());
}

// The driver is killed with SIGKILL first, then started again and ended with SIGTERM. Both times
// the retained status must end as "offline". After SIGKILL the driver can send nothing, so that
// "offline" must come from the broker.
TEST_F(MqttBroker, LastWillAfterKillAndOfflineAtCleanExit) {
    TBroker broker;
    TSubscriber live(broker.Port());
    struct TCase {
        int signal;
        bool exitsCleanly;
    };
    for (const TCase c : {TCase{SIGKILL, false}, TCase{SIGTERM, true}}) {
        SCOPED_TRACE(c.signal);
        // Messages from the previous round are skipped by starting the search at the current
        // count.
        const std::size_t from = live.Size();
        const std::string out = broker.Dir().File("driver.out");
        const std::string err = broker.Dir().File("driver.err");
        const pid_t pid =
            Spawn({MQTT_DRIVER_PATH, std::to_string(broker.Port()), "pemla/ajuri"}, out, err);
        ASSERT_GE(live.WaitFor("pemla/ajuri/status", "online", from), 0) << ReadText(err);
        ASSERT_GE(live.WaitFor("pemla/ajuri/kanava1", "21.5", from), 0);
        // The "offline" search starts here, so an earlier status message cannot satisfy it.
        const std::size_t before = live.Size();
        ::kill(pid, c.signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A process ended by SIGKILL has WIFEXITED false, so only the SIGTERM round counts as a
        // clean exit.
        EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.exitsCleanly);
        ASSERT_GE(live.WaitFor("pemla/ajuri/status", "offline", before), 0);
        const std::map<std::string, TMessage> r = RetainedOn(broker.Port());
        EXPECT_EQ(r.at("pemla/ajuri/status").payload, "offline");
        EXPECT_TRUE(r.at("pemla/ajuri/status").retain);
        // The driver connected at its first attempt, so it must have written nothing to standard
        // error.
        EXPECT_EQ(ReadText(err), ""); // connected at once: nothing to say
    }
    // The broker saw one connection lost and one ended cleanly.
    const std::string log = broker.Log();
    // mosquitto words a lost connection and a clean disconnect differently, so both phrases are
    // counted together.
    EXPECT_GE(Count(log, "closed its connection") + Count(log, "disconnected"), 2u) << log;
}

// The driver starts against a port where nothing listens and must complain. The broker is then
// started on that very port.
TEST_F(MqttBroker, UnreachableBrokerIsToldOnceOnStandardErrorAndRetried) {
    TempDir dir;
    const int port = FreePort();
    const std::string out = dir.File("driver.out");
    const std::string err = dir.File("driver.err");
    const pid_t pid = Spawn({MQTT_DRIVER_PATH, std::to_string(port), "pemla/ajuri"}, out, err);
    // The driver has written its first complaint before the broker exists.
    ASSERT_TRUE(WaitUntil([&] { return !ReadText(err).empty(); }));
    TBroker broker({}, port); // the retries find it; the first is a second after the refusal
    TSubscriber live(broker.Port());
    // The result is stored and the driver stopped before any assertion, so a failure does not
    // leave the driver running.
    const bool online = live.WaitFor("pemla/ajuri/status", "online") >= 0;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(online);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string said = ReadText(err);
    const std::string cannot =
        "pemla: MQTT: cannot connect to the broker 127.0.0.1:" + std::to_string(port) +
        ": connection refused";
    EXPECT_EQ(said.rfind(cannot, 0), 0u) << said;
    // Exactly two lines are expected: the refusal and the later "connected" line.
    EXPECT_EQ(Count(said, "\n"), 2u) << said; // once, then once connected
    EXPECT_NE(said.find("pemla: MQTT: connected to 127.0.0.1:"), std::string::npos) << said;
}

TEST_F(MqttBroker, WrongPasswordIsRefusedToldOnceAndRetried) {
    const std::string password = "Salasana-9f3k";
    TempDir dir;
    const std::string passwd = dir.File("passwd");
    // The password file is created with a different password for pemla than the one the publisher
    // will read, so the broker refuses it.
    ASSERT_EQ(Shell("mosquitto_passwd -b -c " + passwd + " pemla toinen"), 0);
    TBroker broker("allow_anonymous false\npassword_file " + passwd + "\n");
    const std::string file = dir.File("salasana");
    // The file ends with a newline. The broker later accepts the password without it, so the
    // publisher must not send that newline.
    WriteText(file, password + "\n");
    ::chmod(file.c_str(), 0600);

    TTold told;
    Mqtt::TPublisher::TConfig config = ConfigFor(broker.Port(), &told);
    config.settings.user = "pemla";
    config.settings.passwordFile = file;
    Mqtt::TPublisher publisher(config);
    publisher.Publish(TwoChannels());
    // Two refusals at least: the first attempt and one retry.
    ASSERT_TRUE(WaitUntil([&] { return Count(broker.Log(), "not authorised") >= 2; }))
        << broker.Log();
    // Each refusal is logged by the broker, yet the sink hears of it only once.
    EXPECT_FALSE(publisher.Connected());
    const std::vector<std::string> texts = told.Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("refused user \"pemla\""), std::string::npos) << texts[0];
    // The password itself must never appear in the message.
    EXPECT_EQ(texts[0].find(password), std::string::npos);
    EXPECT_EQ(publisher.Trouble(), texts[0]);

    // The broker learns the password: the next retry gets in, unasked.
    ASSERT_EQ(Shell("mosquitto_passwd -b " + passwd + " pemla " + password), 0);
    // After the reload the broker accepts the file's password.
    broker.Reload();
    ASSERT_TRUE(WaitUntil([&] { return publisher.Connected(); }, 15s)) << broker.Log();
    EXPECT_EQ(publisher.Trouble(), "");
    // Recovery is told to the sink as an empty text, which clears the trouble.
    EXPECT_EQ(told.Texts().back(), "");
    // Anonymous access is off, so reading the retained set needs the credentials.
    EXPECT_TRUE(
        WaitUntil([&] { return RetainedOn(broker.Port(), "pemla", password).count(Sensor1) > 0; }));
}

TEST_F(MqttBroker, PasswordFileOthersMayReadIsRefused) {
    TBroker broker;
    TempDir dir;
    const std::string file = dir.File("salasana");
    WriteText(file, "Salasana-9f3k\n");
    // 0640 lets the group read, 0604 lets others read and 0620 lets the group write. Each mode
    // must be refused.
    for (const mode_t mode : {0640, 0604, 0620}) {
        SCOPED_TRACE(mode);
        ::chmod(file.c_str(), mode);
        TTold told;
        Mqtt::TPublisher::TConfig config = ConfigFor(broker.Port(), &told);
        config.settings.user = "pemla";
        config.settings.passwordFile = file;
        Mqtt::TPublisher publisher(config);
        // The trouble shows without any Publish call, so the file is checked as soon as the
        // publisher starts.
        ASSERT_TRUE(WaitUntil([&] { return !publisher.Trouble().empty(); }));
        const std::string trouble = publisher.Trouble();
        EXPECT_NE(trouble.find("refusing the password file " + file), std::string::npos);
        EXPECT_NE(trouble.find("chmod 600"), std::string::npos);
        EXPECT_EQ(trouble.find("Salasana"), std::string::npos);
        EXPECT_FALSE(publisher.Connected());
    }
    // Across all three modes the broker must never have seen a connection.
    EXPECT_EQ(Count(broker.Log(), "New client connected"), 0u) << broker.Log();
}

/// A CA made with openssl for the test, and server certificates it signs.
class TTestCa {
public:
    TTestCa() {
        // The CA key and certificate are made on an EC P-256 curve, valid for 2 days, with the key
        // unencrypted (-nodes) so no passphrase is asked.
        if (Shell("openssl req -x509 -days 2" + Ec + "-keyout " + File("ca.key") + " -out " +
                  Pem() + " -subj /CN=pemla-test-ca") != 0)
            throw std::runtime_error("openssl could not make the test CA");
    }
    /// The CA's certificate.
    std::string Pem() const { return dir_.File("ca.pem"); }
    const TempDir& Dir() const { return dir_; }
    /// A listener on port for mosquitto.conf, with a certificate named name for san.
    std::string Listener(int port, const std::string& name, const std::string& san) const {
        // x is the base path from which the key, request, extension and certificate files are
        // named.
        const std::string x = File(name);
        if (Shell("openssl req" + Ec + "-keyout " + x + ".key -out " + x +
                  ".csr -subj /CN=" + name) != 0)
            throw std::runtime_error("openssl could not make a key");
        // The subjectAltName line holds the names the client checks the host against.
        WriteText(x + ".ext", "subjectAltName=" + san + "\n");
        // -CAcreateserial writes a serial file next to the CA, so repeated signings with the same
        // CA work.
        if (Shell("openssl x509 -req -days 2 -in " + x + ".csr -CA " + Pem() + " -CAkey " +
                  File("ca.key") + " -CAcreateserial -out " + x + ".pem -extfile " + x + ".ext") !=
            0)
            throw std::runtime_error("openssl could not sign a certificate");
        // The returned lines give mosquitto a TLS listener on the loopback port, using the CA, the
        // signed certificate and its key.
        return "listener " + std::to_string(port) + " 127.0.0.1\ncafile " + Pem() + "\ncertfile " +
               x + ".pem\nkeyfile " + x + ".key\n";
    }

private:
    std::string File(const std::string& name) const { return dir_.File(name.c_str()); }
    // The spaces at both ends let Ec be pasted between other arguments of a command line.
    inline static const std::string Ec =
        " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    TempDir dir_;
};

TEST_F(MqttBroker, TlsWithTheCaTheTestMadeAndTheHostNameChecked) {
    TTestCa ca;
    // Two server certificates from that CA: one naming 127.0.0.1 and localhost, one another host.
    const int good = FreePort();
    const int other = FreePort();
    TBroker broker(ca.Listener(good, "good", "IP:127.0.0.1,DNS:localhost") +
                   ca.Listener(other, "other", "DNS:muu.invalid"));
    // The broker's first listener stays plain, so the subscriber sees what both TLS listeners pass
    // on.
    TSubscriber live(broker.Port()); // on the plain listener

    TTold told;
    Mqtt::TPublisher::TConfig config = ConfigFor(good, &told);
    config.settings.tls = true;
    config.settings.caFile = ca.Pem();
    Mqtt::TPublisher publisher(config);
    publisher.Publish(TwoChannels());
    ASSERT_GE(live.WaitFor("pemla/koe/kanava1", "25.0"), 0) << broker.Log();
    EXPECT_TRUE(told.Texts().empty());

    // The same CA, but the certificate names another host: refused, told, never published.
    TTold toldOther;
    Mqtt::TPublisher::TConfig wrong = ConfigFor(other, &toldOther);
    wrong.settings.tls = true;
    wrong.settings.caFile = ca.Pem();
    // The two publishers expected to fail use pemla/muu, and the final loop checks that nothing
    // under that topic reached the broker.
    wrong.settings.topic = "pemla/muu";
    Mqtt::TPublisher refused(wrong);
    refused.Publish(TwoChannels());
    ASSERT_TRUE(WaitUntil([&] { return !refused.Trouble().empty(); })) << broker.Log();
    EXPECT_NE(refused.Trouble().find("TLS"), std::string::npos) << refused.Trouble();
    EXPECT_FALSE(refused.Connected());
    // Without CAFile only the system's CAs are trusted, and the test's CA is none of them.
    TTold toldSystem;
    Mqtt::TPublisher::TConfig system = ConfigFor(good, &toldSystem);
    system.settings.tls = true;
    system.settings.topic = "pemla/muu";
    Mqtt::TPublisher untrusted(system);
    untrusted.Publish(TwoChannels());
    ASSERT_TRUE(WaitUntil([&] { return !untrusted.Trouble().empty(); })) << broker.Log();
    EXPECT_NE(untrusted.Trouble().find("TLS"), std::string::npos) << untrusted.Trouble();
    EXPECT_FALSE(untrusted.Connected());

    // Every message seen by live is checked, so a publish that got through before being refused
    // would also fail.
    for (const TMessage& m : live.Messages())
        EXPECT_NE(m.topic.rfind("pemla/muu", 0), 0u) << m.topic;
}

TEST_F(MqttBroker, BrokerDownCostsTlsNoMoreThanPlainAndItsReturnIsFoundWithinSeconds) {
    TTestCa ca;
    const int tlsPort = FreePort();
    TBroker broker(ca.Listener(tlsPort, "broker", "IP:127.0.0.1"));
    struct TDriver {
        std::string name;
        int port;
        std::string tls; // the driver's third argument
        // SSL_CERT_FILE and SSL_CERT_DIR are environment variables read by OpenSSL for its default
        // trust store. The folder named does not exist, so only the test's CA file is trusted.
        std::vector<std::pair<std::string, std::string>> env;
        pid_t pid = -1;
        std::string err;
    };
    // Plain TCP; TLS trusting CAFile; TLS trusting the system's store, which OpenSSL is told
    // is the test's CA.
    std::vector<TDriver> drivers = {
        {"plain", broker.Port(), "", {}, -1, {}},
        {"cafile", tlsPort, "tls=" + ca.Pem(), {}, -1, {}},
        {"system",
         tlsPort,
         "tls",
         {{"SSL_CERT_FILE", ca.Pem()}, {"SSL_CERT_DIR", ca.Dir().File("none")}},
         -1,
         {}},
    };
    // Drivers still running when an assertion ends the test are killed.
    const std::shared_ptr<void> reaper(nullptr, [&](void*) {
        // kill succeeds only for a process still there, and pids already waited for are set to -1
        // below, so the deleter never waits on the wrong process.
        for (const TDriver& d : drivers)
            if (d.pid > 0 && ::kill(d.pid, SIGKILL) == 0) ::waitpid(d.pid, nullptr, 0);
    });
    {
        // live is scoped, so it disconnects before the broker is stopped.
        TSubscriber live(broker.Port());
        for (TDriver& d : drivers) {
            d.err = broker.Dir().File(d.name + ".err");
            std::vector<std::string> argv = {MQTT_DRIVER_PATH, std::to_string(d.port),
                                             "pemla/" + d.name};
            // The plain driver gets no third argument and so connects without TLS.
            if (!d.tls.empty()) argv.push_back(d.tls);
            d.pid = Spawn(argv, broker.Dir().File(d.name + ".out"), d.err, d.env);
        }
        // All three drivers must be online before the outage starts.
        for (const TDriver& d : drivers)
            ASSERT_GE(live.WaitFor("pemla/" + d.name + "/status", "online"), 0)
                << d.name << ": " << ReadText(d.err) << broker.Log();
    }

    // Down for 3 s: each says once why it cannot connect, and TLS costs about what plain does.
    broker.Stop();
    // Each driver must print this refusal once, as soon as it first fails to reconnect.
    const std::string refused = "cannot connect to the broker 127.0.0.1:";
    for (const TDriver& d : drivers)
        ASSERT_TRUE(WaitUntil([&] { return ReadText(d.err).find(refused) != std::string::npos; }))
            << d.name << ": " << ReadText(d.err);
    // Counting starts after each driver has reported its first refusal, so start-up and the first
    // failed attempt are left out.
    std::vector<long> before;
    for (const TDriver& d : drivers)
        before.push_back(CpuTicks(d.pid));
    std::this_thread::sleep_for(3s); // the outage being measured
    std::vector<long> spent;
    for (std::size_t i = 0; i < drivers.size(); ++i)
        spent.push_back(CpuTicks(drivers[i].pid) - before[i]);
    // The slack is a tenth of a second in ticks: at 100 ticks per second, a TLS driver may spend
    // at most 10 ticks more than the plain one.
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    // Index 0 is the plain driver, which serves as the baseline.
    for (std::size_t i = 1; i < drivers.size(); ++i)
        EXPECT_LE(spent[i], spent[0] + perSecond / 10)
            << drivers[i].name << " spent " << spent[i] << " ticks, plain " << spent[0];

    // Back: online again within about 2 s, and the system's store is trusted again too.
    broker.Start();
    const auto back = Clock::now();
    TSubscriber live(broker.Port());
    for (const TDriver& d : drivers) {
        // A fresh subscriber, with from 0 and a limit of 5 s, must see every driver come back
        // online.
        ASSERT_GE(live.WaitFor("pemla/" + d.name + "/status", "online", 0, 5s), 0)
            << d.name << ": " << ReadText(d.err);
        // The bound counts from the broker's restart, so it covers the whole wait for each driver.
        EXPECT_LE(Clock::now() - back, 3s) << d.name;
    }
    for (TDriver& d : drivers) {
        ::kill(d.pid, SIGTERM);
        int status = 0;
        ::waitpid(d.pid, &status, 0);
        // Setting pid to -1 keeps the reaper from signalling a process already waited for.
        d.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << d.name;
        const std::string said = ReadText(d.err);
        // Exactly one refusal across the whole outage, however many retries were made.
        EXPECT_EQ(Count(said, refused), 1u) << d.name << ": " << said;
        // The refusal must name the cause as connection refused, and a semicolon follows it in the
        // message.
        EXPECT_NE(said.find(": connection refused;"), std::string::npos) << d.name << ": " << said;
    }
}

} // namespace
