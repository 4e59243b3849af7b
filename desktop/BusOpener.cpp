// A thread of its own that opens and closes the tray items' bus connections, one at a time.
#include "BusOpener.h"

#include <QPointer>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace Tray::detail::BusOpener {

namespace {

struct TJob {
    QString name;
    bool open = false;
    QPointer<QObject> context; ///< read only on its own thread
    std::function<void(QDBusConnection)> done;
};

/// The queue and its thread. Made at the first use and never ended: at exit
/// the thread may still wait for a bus that does not answer, and nothing may
/// wait for it then.
class TOpener {
public:
    /// On the thread that the answers go to (the window's).
    TOpener() : relay_(new QObject) {
        std::thread([this] { Run(); }).detach();
    }

    void Push(TJob job) {
        {
            const std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void Run() {
        for (;;) {
            TJob job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            if (!job.open) {
                QDBusConnection::disconnectFromBus(job.name);
                continue;
            }
            QDBusConnection connection =
                QDBusConnection::connectToBus(QDBusConnection::SessionBus, job.name);
            // Delivered through the relay, which lives on the asking thread as
            // long as the program; the context, which may go any time, is
            // looked at only there.
            QMetaObject::invokeMethod(
                relay_,
                [job = std::move(job), connection]() mutable {
                    if (job.context) job.done(std::move(connection));
                },
                Qt::QueuedConnection);
        }
    }

    QObject* const relay_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<TJob> jobs_;
};

TOpener& Opener() {
    static TOpener* const opener = new TOpener; // never destroyed: see TOpener
    return *opener;
}

} // namespace

void Open(const QString& name, QObject* context, std::function<void(QDBusConnection)> done) {
    Opener().Push({name, true, context, std::move(done)});
}

void Close(const QString& name) {
    Opener().Push({name, false, nullptr, {}});
}

} // namespace Tray::detail::BusOpener
