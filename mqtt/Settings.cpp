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

using detail::Quoted;

constexpr std::string_view Section = "MQTT";

bool HasWildcard(std::string_view topic) {
    return topic.find_first_of("+#") != std::string_view::npos;
}

/// The offset of the first byte where text stops being UTF-8 that MQTT takes for a topic or
/// a user name: well formed, no NUL or other control character, no noncharacter (the broker
/// drops a client that sends them). Empty where the whole text is such.
std::optional<std::size_t> NotMqttText(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = bytes[i];
        std::size_t length = 1;
        char32_t c = b;
        // Lead bytes C0 and C1 are left out of the two-byte range because they could only encode
        // overlong forms, so the overlong test below needs to cover only three- and four-byte
        // sequences.
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            c = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            c = b & 0x07;
        } else if (b >= 0x80) {
            return i; // a continuation byte alone, or one that never starts a character
        }
        // A sequence cut off by the end of the text is reported at its lead byte. For example, "a"
        // followed by a lone E2 gives offset 1.
        if (i + length > text.size()) return i;
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return i;
            c = (c << 6) | (bytes[i + k] & 0x3F);
        }
        // E0 80 80 decodes to 0, which is below 0x800, so it is overlong. F4 90 80 80 passes this
        // test but goes above 0x10FFFF and is refused on the next lines.
        const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
        const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
        // Covers NUL and the other C0 controls, DEL, and the C1 range 80 to 9F.
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        // The second test catches the last two code points of every plane, such as U+FFFE and
        // U+1FFFF.
        const bool nonCharacter = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
        if (overlong || surrogate || c > 0x10FFFF || control || nonCharacter) return i;
        i += length;
    }
    return std::nullopt;
}

TSettingsRead Refuse(std::string error) {
    return {std::nullopt, "[MQTT] " + error + "; MQTT stays off"};
}

/// The keys of [MQTT], in the order they are checked.
constexpr std::string_view Keys[] = {
    "Host", "Port",  "User", "PasswordFile", "Topic", "Discovery", "DiscoveryPrefix",
    "TLS",  "CAFile"};

} // namespace

std::string detail::Quoted(std::string_view text) {
    std::string q = "\"";
    for (std::size_t i = 0; i < text.size();) {
        // Copies the longest valid run, then escapes one byte and scans again. A bad sequence
        // therefore shows up as one \xHH per byte: the overlong E0 80 80 prints as \xE0\x80\x80,
        // and a tab prints as \x09.
        const std::optional<std::size_t> bad = NotMqttText(text.substr(i));
        const std::size_t good = bad ? *bad : text.size() - i;
        q.append(text.substr(i, good));
        i += good;
        if (i < text.size()) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[i]));
            q += hex;
            ++i;
        }
    }
    return q + "\"";
}

// Returns a default TSettingsRead, with no settings and no error text, when Host is empty or
// missing, so an absent [MQTT] section leaves MQTT off silently; every other problem becomes a
// refusal through Refuse.
TSettingsRead ParseSettings(std::string_view iniText, std::string_view hostName) {
    using JoyInit::detail::MaxValueLength;
    const JoyInit::detail::TIniText ini{std::string(iniText)};
    TSettings s;
    s.host = ini.Read(Section, "Host", "", MaxValueLength + 1);
    if (s.host.empty()) return {};
    // A value is never cut to fit: one longer than any setting may be is refused.
    for (const std::string_view key : Keys) {
        // Each value is read with room for one byte past MaxValueLength, so a value that is too
        // long shows up as longer than the limit instead of arriving cut.
        const std::size_t length = ini.Read(Section, key, "", MaxValueLength + 1).size();
        if (length > MaxValueLength)
            return Refuse(std::string(key) + " is longer than " + std::to_string(MaxValueLength) +
                          " bytes");
    }

    // Accepts only 0 or 1, so "yes" or "2" is refused, while an empty or missing value takes the
    // fallback.
    const auto flag = [&](std::string_view key, bool fallback) -> std::optional<bool> {
        const std::string text = ini.Read(Section, key, "");
        if (text.empty()) return fallback;
        const std::optional<std::int32_t> n = JoyInit::ParseInt(text, true);
        if (!n || (*n != 0 && *n != 1)) return std::nullopt;
        return *n == 1;
    };
    // TLS has to be read before Port because it decides the default port.
    const std::optional<bool> tls = flag("TLS", false);
    if (!tls) return Refuse("TLS " + Quoted(ini.Read(Section, "TLS", "")) + " must be 0 or 1");
    s.tls = *tls;
    const std::optional<bool> discovery = flag("Discovery", true);
    if (!discovery)
        return Refuse("Discovery " + Quoted(ini.Read(Section, "Discovery", "")) +
                      " must be 0 or 1");
    s.discovery = *discovery;

    const std::string port = ini.Read(Section, "Port", "");
    s.port = s.tls ? DefaultTlsPort : DefaultPort;
    if (!port.empty()) {
        const std::optional<std::int32_t> n = JoyInit::ParseInt(port, true);
        // An explicit Port replaces the default chosen from TLS; 0 and 70000 are both refused.
        if (!n || *n < 1 || *n > 65535)
            return Refuse("Port " + Quoted(port) + " is not a port number (1 to 65535)");
        s.port = *n;
    }

    // Topics and the user name go to the broker as UTF-8 strings: a file saved in another
    // encoding is refused here, not at the first publish.
    const auto notText = [&](std::string_view key, const std::string& value) {
        const std::optional<std::size_t> at = NotMqttText(value);
        // The reported byte is counted from 1, so a bad first byte is reported as "byte 1".
        return at ? std::optional(Refuse(std::string(key) + " " + Quoted(value) +
                                         " is not UTF-8 text without " +
                                         "control characters (byte " + std::to_string(*at + 1) +
                                         "); save the settings file as UTF-8"))
                  : std::nullopt;
    };

    s.user = ini.Read(Section, "User", "");
    if (auto refused = notText("User", s.user)) return *refused;
    s.passwordFile = ini.Read(Section, "PasswordFile", "");
    if (!s.passwordFile.empty() && s.passwordFile.front() != '/')
        return Refuse("PasswordFile " + Quoted(s.passwordFile) + " must be an absolute path");
    // A password is only sent together with a user name, so a password file without a User is
    // refused here rather than at connect time.
    if (!s.passwordFile.empty() && s.user.empty()) return Refuse("PasswordFile needs a User");

    // An empty Topic or DiscoveryPrefix is the default, as a missing one is.
    const auto topic = [&](std::string_view key, std::string fallback,
                           std::string& value) -> std::optional<TSettingsRead> {
        value = ini.Read(Section, key, "");
        if (value.empty()) value = std::move(fallback);
        // Trailing slashes are stripped but at least one character is kept, so "home/" becomes
        // "home" and "///" becomes "/", which the check below refuses.
        while (value.size() > 1 && value.back() == '/')
            value.pop_back();
        if (auto refused = notText(key, value)) return refused;
        if (value == "/" || HasWildcard(value))
            return Refuse(std::string(key) + " " + Quoted(value) +
                          " must be a topic name without + or #");
        return std::nullopt;
    };
    // The default topic embeds hostName, so a host name holding + or # or a control character
    // causes a refusal as well.
    if (auto refused = topic("Topic", "pemla/" + std::string(hostName), s.topic)) return *refused;
    if (auto refused = topic("DiscoveryPrefix", "homeassistant", s.discoveryPrefix))
        return *refused;

    s.caFile = ini.Read(Section, "CAFile", "");
    if (!s.caFile.empty() && s.caFile.front() != '/')
        return Refuse("CAFile " + Quoted(s.caFile) + " must be an absolute path");
    // A CA file only matters with TLS, so setting one while TLS is 0 is refused rather than
    // ignored.
    if (!s.caFile.empty() && !s.tls) return Refuse("CAFile is set but TLS is 0");
    return {s, {}};
}

TSettingsRead ReadSettings(const std::string& path, std::string_view hostName) {
    try {
        // Only std::system_error from reading the file becomes an error text here; any other
        // exception reaches the caller.
        return ParseSettings(JoyInit::detail::ReadWholeFile(path), hostName);
    } catch (const std::system_error& e) {
        return {std::nullopt, std::string(e.what()) + "; MQTT stays off"};
    }
}

std::string HostName() {
    char name[256] = {};
    // The buffer starts zeroed and one byte less than its size is passed, so the name stays
    // NUL-terminated even when gethostname cuts it.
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
        // Keeps the first 12 of the 32 hex digits.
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
    // The checks use fstat on the descriptor that was opened, so they apply to the same file that
    // is then read.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(sys::Describe("read the password file", path, errno));
    if (!S_ISREG(st.st_mode))
        return fail("refusing the password file " + path + ": it is not a regular file");
    // Any permission bit for group or others refuses the file. A mode of 0640 is reported as
    // "0640".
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
            // On a read error, both the stack buffer and any password read so far are zeroed
            // before returning.
            std::memset(buffer, 0, sizeof buffer);
            std::fill(password.begin(), password.end(), '\0');
            return fail(sys::Describe("read the password file", path, errno));
        }
        // The size check runs before each append, so at most 65535 + 512 bytes are kept. The read
        // that comes after that limit is discarded into the buffer, which is then wiped.
        if (n == 0 || password.size() > 65535) break;
        password.append(buffer, static_cast<std::size_t>(n));
    }
    std::memset(buffer, 0, sizeof buffer);
    // Only the first line counts: "secret\r\n" gives "secret". An empty file gives an empty
    // password and no error.
    const std::size_t end = password.find_first_of("\r\n");
    if (end != std::string::npos) password.resize(end);
    return {std::move(password), {}};
}

} // namespace detail

} // namespace Mqtt
