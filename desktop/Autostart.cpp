// Starting Pemla at login: the XDG autostart entry, written and removed.
#include "Autostart.h"

#include "UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Autostart {
std::string EntryPath(const char* xdgConfigHome, const char* home) {
    const std::string config = sys::XdgFolder(xdgConfigHome, home, ".config");
    // An empty folder gives an empty path, which Enabled reads as off and Set refuses with ENOENT.
    return config.empty() ? config : config + "/autostart/pemla.desktop";
}

std::string EntryText(std::string_view executable) {
    // Inside double quotes a desktop entry's Exec escapes " ` $ \ with a
    // backslash, and the key's value escapes that backslash again; a literal
    // "%" is "%%".
    std::string quoted = "\"";
    // Each of " ` $ becomes two backslashes and itself, and a backslash becomes four, so /a$b is
    // written as "/a\\$b"; 50% becomes 50%%.
    for (char c : executable) {
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Pemla\n"
           "Comment=Lämpömittari peliportin NTC-antureille\n"
           "Exec=" +
           quoted +
           "\n"
           "Icon=pemla\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool Enabled(const std::string& entryPath) {
    // Only the entry's existence is checked, not its contents.
    return !entryPath.empty() && ::access(entryPath.c_str(), F_OK) == 0;
}

void Set(const std::string& entryPath, std::string_view executable, bool on) {
    if (entryPath.empty())
        throw std::system_error(ENOENT, std::generic_category(),
                                "no home folder for the autostart entry");
    if (!on) {
        // Removing an entry that is already gone counts as success.
        if (::unlink(entryPath.c_str()) != 0 && errno != ENOENT)
            throw sys::SystemError("remove", entryPath, errno);
        return;
    }
    sys::MakeFoldersFor(entryPath);
    const std::string text = EntryText(executable);
    sys::UniqueFd fd(sys::RetryEintr([&] {
        // O_TRUNC replaces an older entry's text; O_NOFOLLOW makes the open fail when the last
        // part of the path is a symbolic link.
        return ::open(entryPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                      0644);
    }));
    if (!fd) throw sys::SystemError("create", entryPath, errno);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n =
            sys::RetryEintr([&] { return ::write(fd.get(), rest.data(), rest.size()); });
        // A write may take only part of the text, hence the loop; a zero count is reported as EIO
        // so the loop cannot spin, and the partial entry is removed so no half-written entry stays
        // behind.
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::unlink(entryPath.c_str());
            throw sys::SystemError("write", entryPath, err);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed explicitly because the destructor's reset would drop a close error.
    if (const int err = fd.close(); err != 0) throw sys::SystemError("close", entryPath, err);
}

} // namespace Autostart
