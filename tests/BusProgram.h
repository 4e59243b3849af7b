// For the tests that run the built program against D-Bus peers of their own on a private session
// bus.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <gtest/gtest.h>

namespace BusTest {

/// The built program: the test's first argument or PEMLA_BIN.
inline QString PemlaPath;

/// Runs the event loop for ms milliseconds.
inline void Spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

/// Runs the event loop until done() holds or ms milliseconds have passed; returns done().
template <class Done> bool WaitUntil(Done done, int ms, int step = 50) {
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return done();
        Spin(step);
    }
    return true;
}

/// A copy of the program in a scratch folder of its own (its settings file
/// beside it), started offscreen and ended at the test's end; its output is
/// printed when the test failed.
class TProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        exe_ = dir_.filePath(QStringLiteral("pemla"));
        ASSERT_TRUE(QFile::copy(PemlaPath, exe_)) << "cannot copy " << PemlaPath.toStdString();
    }

    void TearDown() override {
        if (pemla_.state() != QProcess::NotRunning) {
            pemla_.terminate();
            if (!pemla_.waitForFinished(3000)) {
                pemla_.kill();
                pemla_.waitForFinished(3000);
            }
        }
        if (HasFailure() && pemla_.isOpen())
            std::fprintf(stderr, "---- pemla's output ----\n%s\n",
                         pemla_.readAll().toStdString().c_str());
    }

    void WriteFile(const QString& path, const QString& text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        ASSERT_EQ(file.write(text.toUtf8()), text.toUtf8().size()) << path.toStdString();
    }

    /// The settings file beside the copy.
    void WriteSettings(const QString& ini) { WriteFile(exe_ + QStringLiteral(".INI"), ini); }

    /// Starts the copy with --simulate=<simulate> on the offscreen platform:
    /// no X server, so whatever it shows goes over the bus.
    void StartPemla(const QString& simulate) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        pemla_.setProcessEnvironment(env);
        pemla_.setProcessChannelMode(QProcess::MergedChannels);
        pemla_.start(exe_, {QStringLiteral("--simulate=") + simulate});
        ASSERT_TRUE(pemla_.waitForStarted(5000)) << pemla_.errorString().toStdString();
    }

    QTemporaryDir dir_;
    QString exe_;
    QProcess pemla_;
};

/// The main of such a test: takes the program's path, refuses to run
/// without a private bus to talk on, then runs the tests.
inline int Main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    PemlaPath = argc > 1 ? QString::fromLocal8Bit(argv[1]) : qEnvironmentVariable("PEMLA_BIN");
    if (PemlaPath.isEmpty()) {
        std::fprintf(stderr,
                     "usage: %s PEMLA (or PEMLA_BIN=PEMLA), on a private session bus "
                     "such as tests/tray/run-sni-test.sh starts\n",
                     argv[0]);
        return 2;
    }
    // Without an address libdbus would try to launch a bus of its own.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "DBUS_SESSION_BUS_ADDRESS is not set; run through run-sni-test.sh\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}

} // namespace BusTest
