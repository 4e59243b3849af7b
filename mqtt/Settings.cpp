// Section [MQTT] of the settings file, the machine's names, and the password file.
#include "MqttParts.h"

#include "Profile.h"
#include "UniqueFd.h"

#include <systemd/sd-id128.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Mqtt {

namespace {

constexpr std::string_view Section = "MQTT";

bool HasWildcard(std::string_view topic) {
    return topic.find_first_of("+#") != std::string_view::npos ||
           topic.find('\0') != std::string_view::npos;
}

/// A 0/1 key; empty where the value is neither.
std::optional<bool> Flag(const JoyInit::detail::TIniText& ini, std::string_view key,
                         bool fallback) {
    const std::string text = ini.Read(Section, key, "");
    if (text.empty()) return fallback;
    const std::optional<std::int32_t> n = JoyInit::ParseInt(text, false);
    if (!n || (*n != 0 && *n != 1)) return std::nullopt;
    return *n == 1;
}

std::string Quoted(std::string_view text) {
    std::string q = "\"";
    q.append(text).append("\"");
    return q;
}

TSettingsRead Refuse(std::string error) {
    return {std::nullopt, "[MQTT] " + error + "; MQTT stays off"};
}

} // namespace

TSettingsRead ParseSettings(std::string_view iniText, std::string_view hostName) {
    const JoyInit::detail::TIniText ini{std::string(iniText)};
    TSettings s;
    s.host = ini.Read(Section, "Host", "");
    if (s.host.empty()) return {};

    const std::optional<bool> tls = Flag(ini, "TLS", false);
    if (!tls) return Refuse("TLS " + Quoted(ini.Read(Section, "TLS", "")) + " must be 0 or 1");
    s.tls = *tls;
    const std::optional<bool> discovery = Flag(ini, "Discovery", true);
    if (!discovery)
        return Refuse("Discovery " + Quoted(ini.Read(Section, "Discovery", "")) +
                      " must be 0 or 1");
    s.discovery = *discovery;

    const std::string port = ini.Read(Section, "Port", "");
    s.port = s.tls ? DefaultTlsPort : DefaultPort;
    if (!port.empty()) {
        const std::optional<std::int32_t> n = JoyInit::ParseInt(port, false);
        if (!n || *n < 1 || *n > 65535)
            return Refuse("Port " + Quoted(port) + " is not a port number (1 to 65535)");
        s.port = *n;
    }

    s.user = ini.Read(Section, "User", "");
    s.passwordFile = ini.Read(Section, "PasswordFile", "");
    if (!s.passwordFile.empty() && s.passwordFile.front() != '/')
        return Refuse("PasswordFile " + Quoted(s.passwordFile) + " must be an absolute path");
    if (!s.passwordFile.empty() && s.user.empty()) return Refuse("PasswordFile needs a User");

    s.topic = ini.Read(Section, "Topic", "");
    if (s.topic.empty()) s.topic = "pemla/" + std::string(hostName);
    while (s.topic.size() > 1 && s.topic.back() == '/')
        s.topic.pop_back();
    if (s.topic.empty() || s.topic == "/" || HasWildcard(s.topic))
        return Refuse("Topic " + Quoted(s.topic) + " must be a topic name without + or #");

    s.discoveryPrefix = ini.Read(Section, "DiscoveryPrefix", "homeassistant");
    while (s.discoveryPrefix.size() > 1 && s.discoveryPrefix.back() == '/')
        s.discoveryPrefix.pop_back();
    if (s.discoveryPrefix.empty() || s.discoveryPrefix == "/" || HasWildcard(s.discoveryPrefix))
        return Refuse("DiscoveryPrefix " + Quoted(s.discoveryPrefix) +
                      " must be a topic name without + or #");

    s.caFile = ini.Read(Section, "CAFile", "");
    if (!s.caFile.empty() && s.caFile.front() != '/')
        return Refuse("CAFile " + Quoted(s.caFile) + " must be an absolute path");
    if (!s.caFile.empty() && !s.tls) return Refuse("CAFile is set but TLS is 0");
    return {s, {}};
}

TSettingsRead ReadSettings(const std::string& path, std::string_view hostName) {
    try {
        return ParseSettings(JoyInit::detail::ReadWholeFile(path), hostName);
    } catch (const std::system_error& e) {
        return {std::nullopt, std::string(e.what()) + "; MQTT stays off"};
    }
}

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

std::string MachineId(std::string_view hostName) {
    // The machine's id keyed with the program's own, as machine-id(5) asks of an
    // identifier made from it; the host name where the machine has no id.
    constexpr sd_id128_t Application =
        SD_ID128_MAKE(5f, 37, 41, b1, 0a, 19, 41, 67, 94, 68, b5, 96, f1, 04, 9a, 28);
    sd_id128_t id;
    if (sd_id128_get_machine_app_specific(Application, &id) == 0) {
        char text[SD_ID128_STRING_MAX];
        return std::string(sd_id128_to_string(id, text), 12);
    }
    std::string name;
    for (char c : hostName)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name.empty() ? "localhost" : name;
}

namespace detail {

TPassword ReadPasswordFile(const std::string& path) {
    const auto fail = [](std::string error) { return TPassword{std::nullopt, std::move(error)}; };
    sys::UniqueFd fd(
        sys::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    if (!fd)
        return fail(sys::Describe("open the password file", path, errno) +
                    "; Pemla does not connect without it");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(sys::Describe("read the password file", path, errno));
    if (!S_ISREG(st.st_mode))
        return fail("refusing the password file " + path + ": it is not a regular file");
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return fail("refusing the password file " + path + ": group or others have access to it " +
                    "(mode " + mode + "); make it private with: chmod 600 " + path);
    }
    std::string password;
    char buffer[512];
    for (;;) {
        const ssize_t n = sys::RetryEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (n < 0) {
            std::memset(buffer, 0, sizeof buffer);
            std::fill(password.begin(), password.end(), '\0');
            return fail(sys::Describe("read the password file", path, errno));
        }
        if (n == 0 || password.size() > 65535) break;
        password.append(buffer, static_cast<std::size_t>(n));
    }
    std::memset(buffer, 0, sizeof buffer);
    const std::size_t end = password.find_first_of("\r\n");
    if (end != std::string::npos) password.resize(end);
    return {std::move(password), {}};
}

} // namespace detail

} // namespace Mqtt
