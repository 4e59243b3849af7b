// Alarm notifications through sd-bus: one asynchronous Notify call per change, one notification
// per channel.
#include "BusNotifier.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

namespace Service {

namespace {

// True when $DBUS_SESSION_BUS_ADDRESS is set and not empty, or when $XDG_RUNTIME_DIR is set and
// not empty and stat finds "<dir>/bus"; when it is false the constructor leaves bus_ null, so
// every other method returns early.
bool SessionBusNamed() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
}

// 5,000,000 µs is 5 s, the answer timeout given to sd_bus_call_async; if no answer comes, Answered
// gets an error reply and so no id.
constexpr std::uint64_t AnswerTimeoutUs = 5'000'000;
constexpr const char* Destination = "org.freedesktop.Notifications";
constexpr const char* Path = "/org/freedesktop/Notifications";
constexpr const char* Interface = "org.freedesktop.Notifications";

} // namespace

struct TBusCallbacks {
    static int Answered(sd_bus_message* reply, void* slot, sd_bus_error*);
    static int Closed(sd_bus_message* signal, void* self, sd_bus_error*);
};

// An error reply, or one whose "u" cannot be read, gives no id; notices_.Answered may then give
// the channel's next notice, which is dispatched at once.
int TBusCallbacks::Answered(sd_bus_message* reply, void* slot, sd_bus_error*) {
    const auto& answer = *static_cast<TBusNotifier::TAnswerSlot*>(slot);
    std::uint32_t id = 0;
    std::optional<std::uint32_t> given;
    if (!sd_bus_message_is_method_error(reply, nullptr) &&
        sd_bus_message_read(reply, "u", &id) >= 0)
        given = id;
    if (const std::optional<Alarms::TNotice> next =
            answer.self->notices_.Answered(answer.channel, given))
        answer.self->Dispatch(*next);
    return 0;
}

// The signal carries the id and a reason; only the id is passed on, and an unreadable signal is
// ignored.
int TBusCallbacks::Closed(sd_bus_message* signal, void* self, sd_bus_error*) {
    std::uint32_t id = 0, reason = 0;
    if (sd_bus_message_read(signal, "uu", &id, &reason) >= 0)
        static_cast<TBusNotifier*>(self)->notices_.Closed(id);
    return 0;
}

TBusNotifier::TBusNotifier() {
    // Filled before any early return; each slot's address is the userdata of that channel's async
    // calls, so the notifier must not move while calls are pending.
    for (int i = 0; i < 4; ++i)
        answerSlots_[i] = {this, i};
    if (!SessionBusNamed()) return;
    if (const int r = sd_bus_open_user(&bus_); r < 0) {
        std::fprintf(stderr,
                     "pemla: cannot connect to the session bus: %s; alarms are not shown "
                     "as desktop notifications\n",
                     std::strerror(-r));
        // Reset so that Poll gives fd -1 and Send does nothing from here on.
        bus_ = nullptr;
        return;
    }
    // A notification the user or the server closed is not replaced: its channel's next one is new.
    if (const int r =
            sd_bus_match_signal_async(bus_, nullptr, nullptr, Path, Interface, "NotificationClosed",
                                      &TBusCallbacks::Closed, nullptr, this);
        r < 0)
        std::fprintf(stderr, "pemla: cannot watch for closed notifications: %s\n",
                     std::strerror(-r));
}

TBusNotifier::~TBusNotifier() {
    if (!bus_) return;
    // Sent without waiting for answers; the flush below hands them to the bus.
    for (const std::uint32_t id : notices_.TakeShown()) {
        if (id == 0) continue;
        sd_bus_message* call = nullptr;
        int r = sd_bus_message_new_method_call(bus_, &call, Destination, Path, Interface,
                                               "CloseNotification");
        if (r >= 0) r = sd_bus_message_append(call, "u", id);
        // No reply is asked for, so nothing waits on these calls while the bus is closing.
        if (r >= 0) r = sd_bus_message_set_expect_reply(call, 0);
        if (r >= 0) r = sd_bus_send(bus_, call, nullptr);
        sd_bus_message_unref(call);
        if (r < 0)
            std::fprintf(stderr, "pemla: cannot withdraw the alarm's notification: %s\n",
                         std::strerror(-r));
    }
    // Flushes the queued CloseNotification calls to the bus before closing it.
    sd_bus_flush_close_unref(bus_);
}

pollfd TBusNotifier::Poll() const {
    if (!bus_) return {-1, 0, 0};
    const int events = sd_bus_get_events(bus_);
    // A failed sd_bus_get_events asks for no events; poll still reports errors and hang-ups on the
    // fd.
    return {sd_bus_get_fd(bus_), static_cast<short>(events < 0 ? 0 : events), 0};
}

void TBusNotifier::Process() {
    if (!bus_) return;
    int r;
    // sd_bus_process returns more than 0 while it handled something; the loop drains it until 0
    // (idle) or an error.
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0) { // the bus went away: no more notifications
        std::fprintf(stderr, "pemla: the session bus closed: %s\n", std::strerror(-r));
        // With bus_ null, Poll returns fd -1, which poll skips.
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
}

void TBusNotifier::Send(const Alarms::TChange& change) {
    if (!bus_) return;
    if (const std::optional<Alarms::TNotice> notice = notices_.Send(change)) Dispatch(*notice);
}

// Argument order of Notify: app name, replaces_id, icon, summary, body, an empty actions array
// (count 0), then a dict of hints and the expire timeout.
void TBusNotifier::Dispatch(const Alarms::TNotice& notice) {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, Destination, Path, Interface, "Notify");
    if (r >= 0)
        r = sd_bus_message_append(call, "susssas", "Pemla", notice.replacesId, "pemla",
                                  notice.summary.c_str(), notice.body.c_str(), 0);
    if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
    if (r >= 0)
        r = sd_bus_message_append(call, "{sv}{sv}{sv}", "urgency", "y",
                                  static_cast<std::uint8_t>(notice.critical ? 2 : 1), "category",
                                  "s", "device", "desktop-entry", "s", "pemla");
    if (r >= 0 && !notice.soundName.empty())
        r = sd_bus_message_append(call, "{sv}", "sound-name", "s",
                                  std::string(notice.soundName).c_str());
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (r >= 0) r = sd_bus_message_append(call, "i", notice.expireTimeout);
    if (r >= 0)
        r = sd_bus_call_async(bus_, nullptr, call, &TBusCallbacks::Answered,
                              &answerSlots_[notice.channel & 3], AnswerTimeoutUs);
    sd_bus_message_unref(call);
    if (r < 0) {
        std::fprintf(stderr, "pemla: cannot send the alarm's notification: %s\n",
                     std::strerror(-r));
        // Nothing awaits an answer now: the channel's next change is sent.
        if (const std::optional<Alarms::TNotice> next = notices_.Answered(notice.channel, {}))
            Dispatch(*next);
    }
}

} // namespace Service
