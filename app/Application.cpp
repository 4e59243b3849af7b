// The application object's font and style.
#include "Application.h"

#include "Looks.h"
#include "Style.h"

#include <QApplication>

namespace Pemla {

const char* PreferredPlatform(const std::vector<std::string_view>& args,
                              const char* (*get)(const char*)) {
    const auto set = [get](const char* name) {
        const char* value = get(name);
        return value && *value;
    };
    if (set("QT_QPA_PLATFORM")) return "";
    for (const std::string_view arg : args)
        if (arg == "-platform" || arg == "--platform" || arg.starts_with("-platform=") ||
            arg.starts_with("--platform="))
            return "";
    const char* session = get("XDG_SESSION_TYPE");
    const bool wayland =
        set("WAYLAND_DISPLAY") || (session && std::string_view(session) == "wayland");
    return wayland && set("DISPLAY") ? "xcb;wayland" : "";
}

void PrepareApplication() {
    // The names a desktop knows the windows by: WM_CLASS "pemla", "Pemla" on X11, the
    // application id and desktop entry "pemla" (Wayland, KDE), as installed or not.
    QApplication::setApplicationName(QStringLiteral("Pemla"));
    QApplication::setDesktopFileName(QStringLiteral("pemla"));
    QApplication::setFont(Window::DialogFont(11)); // one font family for everything
    QApplication::setStyle(new TStyle);
}

} // namespace Pemla
