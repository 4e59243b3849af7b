// The metrics endpoint against misbehaving clients and a real Prometheus, while the tick keeps
// pace.
//
// Each test runs metrics_driver, which serves a fixed snapshot (channels 1 and 3 in use, 2 and
// 4 off) and ticks every 100 ms on its main thread; at the end it tells the longest time
// between two of its ticks.
#include "HttpClient.h"
#include "TempDir.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace HttpTest;

/// Idle time after which the server closes a connection: shorter than the exporter's
/// default (5 s), so that the waits for it stay short.
constexpr auto Idle = 2s;
/// Time a whole request may take: longer than the idle time, so that a trickle shows it.
constexpr auto RequestLimit = 3s;
/// Longest time between two ticks that still keeps the pace.
constexpr auto MaxTickGap = 250ms;

/// Polls done() until it holds or limit passes; returns done().
template <class Done> bool WaitUntil(Done done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return done();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

/// The loopback address of the i-th of many clients, so that each is a host of its own: the
/// server serves only a few connections from one address at once.
std::string Host(int i) {
    return "127.0.1." + std::to_string(i + 1);
}

class Serving : public ::testing::Test {
protected:
    void SetUp() override {
        driver_.setProgram(QStringLiteral(METRICS_DRIVER));
        driver_.setArguments({QStringLiteral("127.0.0.1"), QStringLiteral("0"),
                              QString::number(std::chrono::seconds(Idle).count()),
                              QString::number(std::chrono::seconds(RequestLimit).count())});
        driver_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        driver_.start();
        ASSERT_TRUE(driver_.waitForStarted(5000));
        started_ = Clock::now();
        ASSERT_TRUE(driver_.waitForReadyRead(5000));
        const QByteArray line = driver_.readLine().trimmed();
        ASSERT_TRUE(line.startsWith("port ")) << line.toStdString();
        port_ = static_cast<std::uint16_t>(line.mid(5).toUInt());
        ASSERT_NE(port_, 0);
        pid_ = driver_.processId();
        baseSockets_ = Sockets();
        baseRss_ = RssKiB();
    }

    void TearDown() override {
        if (driver_.state() == QProcess::NotRunning) return;
        driver_.kill();
        driver_.waitForFinished(5000);
    }

    /// Ends the driver and checks that its tick kept the 100 ms pace all along.
    void ExpectPaceKept() {
        const auto elapsed = Clock::now() - started_;
        driver_.closeWriteChannel();
        ASSERT_TRUE(driver_.waitForFinished(5000));
        const QByteArray line = driver_.readAll().trimmed();
        long ticks = 0;
        long long gap = 0;
        ASSERT_EQ(std::sscanf(line.constData(), "ticks %ld maxgap %lld", &ticks, &gap), 2)
            << line.toStdString();
        EXPECT_LE(std::chrono::milliseconds(gap), MaxTickGap) << "the tick was held up";
        EXPECT_GE(ticks, elapsed / 100ms * 9 / 10) << "ticks were lost";
    }

    /// The driver's open sockets (the listening one among them).
    int Sockets() const {
        int count = 0;
        const std::string folder = "/proc/" + std::to_string(pid_) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(entry.path(), ec);
            if (!ec && target.string().rfind("socket:", 0) == 0) ++count;
        }
        return count;
    }

    long RssKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }

    /// A GET of /metrics from the loopback address from is answered with the page within a
    /// second.
    void ExpectServedPromptly(const char* from = "127.0.0.1") {
        const auto start = Clock::now();
        const TResponse r = Request(port_, "GET", "/metrics", 1000ms, from);
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_NE(r.body.find("pemla_temperature_celsius{channel=\"1\"} 21.5\n"), std::string::npos)
            << r.body;
        EXPECT_LT(Clock::now() - start, 1s);
    }

    QProcess driver_;
    Clock::time_point started_;
    std::uint16_t port_ = 0;
    qint64 pid_ = 0;
    int baseSockets_ = 0;
    long baseRss_ = 0;
};

TEST_F(Serving, ClientsThatSendNothingAreClosedAfterTheIdleTime) {
    // (a) and (b): three that connect and send nothing, and then a hundred hosts at once.
    std::vector<sys::UniqueFd> idle;
    for (int i = 0; i < 3; ++i)
        idle.push_back(Connect(port_));
    const auto opened = Clock::now();
    ExpectServedPromptly();
    for (const sys::UniqueFd& fd : idle) {
        const TReceived r = ReadUntilClosed(fd.get(), Idle + 3s);
        EXPECT_TRUE(r.closed) << "an idle client was kept";
        EXPECT_EQ(r.data, "");
    }
    EXPECT_GE(Clock::now() - opened, Idle - 1s) << "closed before the idle time";
    idle.clear();

    for (int i = 0; i < 100; ++i)
        idle.push_back(Connect(port_, 0, Host(i).c_str()));
    EXPECT_TRUE(WaitUntil([&] { return Sockets() == baseSockets_ + 100; }, 2000ms))
        << Sockets() << " sockets";
    EXPECT_LT(RssKiB() - baseRss_, 4096) << "kB more memory for 100 idle clients";
    ExpectServedPromptly(); // one more is served while they wait
    for (const sys::UniqueFd& fd : idle)
        EXPECT_TRUE(ReadUntilClosed(fd.get(), Idle + 3s).closed);
    EXPECT_TRUE(WaitUntil([&] { return Sockets() == baseSockets_; }, 2000ms))
        << Sockets() << " sockets";
    ExpectPaceKept();
}

TEST_F(Serving, AHundredRequestsAtOnceAreAllAnswered) {
    // (b) with requests: sent on a hundred connections, from as many hosts, before any answer
    // is read.
    std::vector<sys::UniqueFd> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(Connect(port_, 0, Host(i).c_str()));
        ASSERT_TRUE(
            SendAll(clients.back().get(),
                    "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    }
    for (const sys::UniqueFd& fd : clients) {
        const TResponse r = Parse(ReadUntilClosed(fd.get(), 3000ms).data);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("pemla_readouts_total "), std::string::npos);
    }
    ExpectPaceKept();
}

TEST_F(Serving, AMegabyteRequestLineIsRefusedWithoutBeingKept) {
    // (c): the server stops reading at its per-connection limit and answers 414.
    for (int round = 0; round < 3; ++round) {
        const sys::UniqueFd fd = Connect(port_);
        ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
        const std::string line = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n";
        std::size_t sent = 0;
        std::string answer;
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            if (sent < line.size()) {
                const ssize_t n =
                    ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<std::size_t>(n);
                if (n < 0 && errno != EAGAIN && errno != EINTR) break; // reset by the server
            }
            char buffer[4096];
            const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
            if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (got < 0) std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(answer.rfind("HTTP/1.1 414 ", 0), 0u) << answer.substr(0, 200);
        EXPECT_LT(RssKiB() - baseRss_, 1024) << "kB more memory after a megabyte's request";
    }
    ExpectServedPromptly();
    EXPECT_TRUE(WaitUntil([&] { return Sockets() == baseSockets_; }, 2000ms));
    ExpectPaceKept();
}

TEST_F(Serving, ClientsThatReadSlowlyHoldUpNoOne) {
    // (d): one reads its answer a few bytes at a time; another sends request after request
    // and reads none of the answers.
    const sys::UniqueFd slow = Connect(port_);
    ASSERT_TRUE(SendAll(slow.get(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));

    const sys::UniqueFd deaf = Connect(port_, 4096);
    ::fcntl(deaf.get(), F_SETFL, O_NONBLOCK);
    std::string requests;
    for (int i = 0; i < 200000; ++i)
        requests += "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::size_t sent = 0;
    // For two seconds, as fast as the server takes them: it stops when their answers have
    // nowhere to go.
    for (const auto end = Clock::now() + 2s; Clock::now() < end;) {
        const ssize_t n =
            ::send(deaf.get(), requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        if (sent == requests.size()) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(sent, requests.size()) << "the server read every request without answering";
    EXPECT_LT(RssKiB() - baseRss_, 4096) << "kB more memory for unread answers";

    std::string answer;
    const auto deadline = Clock::now() + 10s;
    const auto whole = [&answer] {
        const TResponse r = Parse(answer);
        return r.status != 0 && r.body.size() >= std::stoul("0" + r.Header("Content-Length"));
    };
    while (Clock::now() < deadline && !whole()) {
        char buffer[64];
        const ssize_t n = ::recv(slow.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
        ExpectServedPromptly();
        std::this_thread::sleep_for(20ms);
    }
    const TResponse r = Parse(answer);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_NE(r.body.find("pemla_temperature_celsius{channel=\"3\"} -3.25\n"), std::string::npos)
        << r.body;

    // Both are closed once they have made no progress for the idle time.
    EXPECT_TRUE(WaitUntil([&] { return Sockets() == baseSockets_; }, Idle + 3s))
        << Sockets() << " sockets";
    ExpectPaceKept();
}

TEST_F(Serving, ATricklingHostHoldsFewConnectionsForLittleTimeAndAnotherIsServed) {
    // Slowloris: 150 connections from 127.0.0.1, more than the server serves at once, each sending
    // a header line a byte at a time every 500 ms, well within the idle time, and never ending its
    // request.
    std::vector<sys::UniqueFd> attack;
    for (int i = 0; i < 150; ++i) {
        attack.push_back(Connect(port_));
        ::fcntl(attack.back().get(), F_SETFL, O_NONBLOCK);
        SendAll(attack.back().get(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    const auto start = Clock::now();
    const auto trickle = [&] {
        int open = 0;
        for (const sys::UniqueFd& fd : attack) {
            char buffer[256];
            const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) continue; // closed
            open += ::send(fd.get(), "X", 1, MSG_NOSIGNAL) == 1;
        }
        return open;
    };
    int served = 0;
    int held = 0;
    while (Clock::now() - start < RequestLimit - 1s) {
        trickle();
        // Only a few of them are the server's; the rest were turned away at once.
        held = Sockets() - baseSockets_;
        EXPECT_LE(held, 8) << "connections held for one address";
        ExpectServedPromptly("127.0.0.2"); // another host scrapes as usual
        ++served;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_GE(served, 3);
    EXPECT_GT(held, 0) << "the trickling connections were never served";
    // However steadily they trickle, none outlives the request time by much.
    int open = 0;
    const bool ended = WaitUntil(
        [&] {
            open = trickle();
            std::this_thread::sleep_for(200ms);
            return Sockets() == baseSockets_ && open == 0;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(RequestLimit + 3s -
                                                              (Clock::now() - start)));
    EXPECT_TRUE(ended)
        << Sockets() - baseSockets_ << " held, " << open << " still open after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
        << " ms";
    ExpectServedPromptly();
    EXPECT_LT(RssKiB() - baseRss_, 1024) << "kB more memory after the trickle";
    ExpectPaceKept();
}

// ---------------------------------------------------------------- Prometheus

/// A free port on 127.0.0.1 (free when this returns).
std::uint16_t FreePort() {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

/// The series of an instant query: the value of each by its label's value.
std::map<std::string, std::string> Query(std::uint16_t port, const std::string& query,
                                         const char* label) {
    const TResponse r = Request(port, "GET", "/api/v1/query?query=" + query, 3000ms);
    std::map<std::string, std::string> values;
    const QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    for (const QJsonValue& series : answer["data"].toObject()["result"].toArray()) {
        const QJsonObject o = series.toObject();
        values[o["metric"].toObject()[label].toString().toStdString()] =
            o["value"].toArray().at(1).toString().toStdString();
    }
    return values;
}

TEST_F(Serving, PrometheusScrapesTheChannelsInUseAndNoOthers) {
    const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
    if (prometheus.isEmpty()) GTEST_SKIP() << "prometheus is not installed";
    TempDir dir;
    const std::uint16_t web = FreePort();
    ASSERT_NE(web, 0);
    WriteText(dir.File("prometheus.yml"), "global:\n"
                                          "  scrape_interval: 1s\n"
                                          "  scrape_timeout: 1s\n"
                                          "scrape_configs:\n"
                                          "  - job_name: pemla\n"
                                          "    static_configs:\n"
                                          "      - targets: ['127.0.0.1:" +
                                              std::to_string(port_) + "']\n");
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(prometheus, {QString::fromStdString("--config.file=" + dir.File("prometheus.yml")),
                              QString::fromStdString("--storage.tsdb.path=" + dir.File("data")),
                              QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(web)});
    ASSERT_TRUE(server.waitForStarted(5000));
    const auto stopServer = [&] {
        server.terminate();
        if (!server.waitForFinished(10000)) server.kill();
        server.waitForFinished(5000);
    };

    // Until the first scrape is in.
    std::map<std::string, std::string> up;
    const bool scraped = WaitUntil(
        [&] {
            try {
                up = Query(web, "up", "job");
            } catch (const std::exception&) { // not listening yet
            }
            return up.count("pemla") == 1;
        },
        25000ms);
    if (!scraped) {
        stopServer();
        FAIL() << "no scrape within 25 s; Prometheus said:\n" << server.readAll().toStdString();
    }
    EXPECT_EQ(up["pemla"], "1");
    using TValues = std::map<std::string, std::string>;
    EXPECT_EQ(Query(web, "pemla_temperature_celsius", "channel"),
              (TValues{{"1", "21.5"}, {"3", "-3.25"}}));
    EXPECT_EQ(Query(web, "pemla_window_sum_counts", "channel"),
              (TValues{{"1", "400000"}, {"3", "612345"}}));
    EXPECT_EQ(Query(web, "pemla_alarm_state%3D%3D1", "channel"), (TValues{{"1", "1"}, {"3", "1"}}));
    EXPECT_EQ(Query(web, "pemla_alarm_state%7Bstate%3D%22high%22%7D", "channel"),
              (TValues{{"1", "0"}, {"3", "1"}}));
    EXPECT_EQ(Query(web, "pemla_joystick_up", "joystick"), (TValues{{"1", "1"}, {"2", "1"}}));
    EXPECT_EQ(Query(web, "pemla_build_info", "version"), (TValues{{"1.0.0-test", "1"}}));
    const TValues readouts = Query(web, "pemla_readouts_total", "job");
    ASSERT_EQ(readouts.count("pemla"), 1u);
    EXPECT_GE(std::stoi(readouts.at("pemla")), 1);
    stopServer();
    ExpectPaceKept();
}

} // namespace
