// The window's names as the desktop shows them, and the one flush of the X connection they need.
#include "WindowNames.h"

#include "Utf8.h"

#include <QGuiApplication>
#include <QString>
#include <QWidget>
#include <xcb/xcb.h>

namespace Desktop {

namespace {

/// The X server's connection; null on another platform.
xcb_connection_t* XConnection() {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

} // namespace

std::string CompactTitle(std::string_view title) {
    constexpr std::string_view Minus = "\u2212", FigureDash = "\u2012", EmDash = "\u2014";
    std::string out;
    out.reserve(title.size() + 16);
    while (!title.empty()) {
        const std::size_t start = title.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        title.remove_prefix(start);
        const std::string_view word = title.substr(0, title.find(' '));
        title.remove_prefix(word.size());
        if (!out.empty()) out += ' ';
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (word[i] == '-') {
                // A sign before a digit is a minus; any other hyphen a dash.
                const bool sign = i + 1 < word.size() && word[i + 1] >= '0' && word[i + 1] <= '9';
                out += sign ? Minus : FigureDash;
            } else if (word.substr(i, EmDash.size()) == EmDash) {
                out += FigureDash;
                i += EmDash.size() - 1;
            } else {
                out += word[i];
            }
        }
    }
    return out;
}

void WriteWindowNames(QWidget& window, std::string_view title) {
    // Most task bars show a window's name rather than its icon name: while
    // minimized the name is the title in its compact form, while shown it is
    // the program's.
    const QString iconText = ToQ(title);
    if (window.windowIconText() != iconText) window.setWindowIconText(iconText);
    const bool wayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    const QString name =
        window.isMinimized() && !wayland ? ToQ(CompactTitle(title)) : QStringLiteral("Pemla");
    if (window.windowTitle() != name) window.setWindowTitle(name);
}

void FlushToDisplay() {
    if (xcb_connection_t* connection = XConnection()) xcb_flush(connection);
}

} // namespace Desktop
