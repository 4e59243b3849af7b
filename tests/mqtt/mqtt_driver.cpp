// Publishes one fixed snapshot to a broker until SIGTERM (clean exit) or SIGKILL (last will).
//
// Usage: mqtt_driver PORT TOPIC [tls[=CAFILE]]. Channel 1 reads 21.5 °C with limits, channel 2
// fails. "tls" trusts the system's CAs, "tls=CAFILE" that file. Prints "published" on standard
// output once the snapshot is handed over; troubles go to standard error as the program writes
// them.
#include "Mqtt.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const std::string tls = argc == 4 ? argv[3] : "";
    if ((argc != 3 && argc != 4) || (argc == 4 && tls.rfind("tls", 0) != 0)) {
        std::fprintf(stderr, "usage: mqtt_driver PORT TOPIC [tls[=CAFILE]]\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // before the publisher's thread exists

    Mqtt::TPublisher::TConfig config;
    config.settings.host = "127.0.0.1";
    config.settings.port = std::atoi(argv[1]);
    config.settings.topic = argv[2];
    config.settings.tls = !tls.empty();
    if (tls.rfind("tls=", 0) == 0) config.settings.caFile = tls.substr(4);
    config.hostName = "ajuri";
    config.machineId = "0123456789ab";
    int signal = 0;
    {
        Mqtt::TPublisher publisher(config);
        Mqtt::TSnapshot snapshot{};
        snapshot[0] = {true, 21.5, Alarms::TState::Normal, true};
        snapshot[1] = {true, std::nullopt, Alarms::TState::Unknown, false};
        publisher.Publish(snapshot);
        std::printf("published\n");
        std::fflush(stdout);
        sigwait(&set, &signal);
    }
    return 0;
}
