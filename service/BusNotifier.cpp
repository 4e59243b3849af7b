// Alarm notifications through sd-bus: one asynchronous Notify call per change, ids kept per
// channel.
#include "BusNotifier.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

namespace Service {

namespace {

bool SessionBusNamed() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
}

constexpr std::uint64_t AnswerTimeoutUs = 5'000'000;

/// Keeps the id the server gave the notification, for the next one to replace.
int Answered(sd_bus_message* reply, void* slot, sd_bus_error*) {
    std::uint32_t id = 0;
    if (!sd_bus_message_is_method_error(reply, nullptr) &&
        sd_bus_message_read(reply, "u", &id) >= 0)
        *static_cast<std::uint32_t*>(slot) = id;
    return 0;
}

} // namespace

TBusNotifier::TBusNotifier() {
    if (!SessionBusNamed()) return;
    if (const int r = sd_bus_open_user(&bus_); r < 0) {
        std::fprintf(stderr,
                     "pemla: cannot connect to the session bus: %s; alarms are not shown "
                     "as desktop notifications\n",
                     std::strerror(-r));
        bus_ = nullptr;
    }
}

TBusNotifier::~TBusNotifier() {
    if (bus_) sd_bus_flush_close_unref(bus_);
}

pollfd TBusNotifier::Poll() const {
    if (!bus_) return {-1, 0, 0};
    const int events = sd_bus_get_events(bus_);
    return {sd_bus_get_fd(bus_), static_cast<short>(events < 0 ? 0 : events), 0};
}

void TBusNotifier::Process() {
    if (!bus_) return;
    int r;
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0) { // the bus went away: no more notifications
        std::fprintf(stderr, "pemla: the session bus closed: %s\n", std::strerror(-r));
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
}

void TBusNotifier::Send(const Alarms::TChange& change) {
    if (!bus_) return;
    const std::string text = Alarms::ChangeText(change);
    std::uint32_t& shown = shown_[change.channel & 3];
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.Notifications",
                                           "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", "Notify");
    if (r >= 0)
        r = sd_bus_message_append(call, "susssas", "Pemla", shown, "pemla", "Pemla", text.c_str(),
                                  0);
    if (r >= 0)
        r = sd_bus_message_append(call, "a{sv}", 3, "urgency", "y",
                                  static_cast<std::uint8_t>(change.Entered() ? 2 : 1), "category",
                                  "s", "device", "desktop-entry", "s", "pemla");
    if (r >= 0) r = sd_bus_message_append(call, "i", -1);
    if (r >= 0) r = sd_bus_call_async(bus_, nullptr, call, &Answered, &shown, AnswerTimeoutUs);
    sd_bus_message_unref(call);
    if (r < 0)
        std::fprintf(stderr, "pemla: cannot send the alarm's notification: %s\n",
                     std::strerror(-r));
}

} // namespace Service
