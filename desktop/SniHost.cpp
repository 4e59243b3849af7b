// What the items' hosts ask, passed on to the tray; which hosts place new items first.
#include "SniHost.h"

#include "Tray.h"

#include <QMenu>

namespace Tray::detail {

void TSniHost::Activated() {
    QMetaObject::invokeMethod(
        &tray_, [this] { tray_.Toggle(); }, Qt::QueuedConnection);
}

void TSniHost::MenuChosen(int id) {
    QMetaObject::invokeMethod(
        &tray_,
        [this, id] {
            if (id == MenuShow) tray_.ShowWindow();
            if (id == MenuQuit) tray_.Quit();
        },
        Qt::QueuedConnection);
}

void TSniHost::ContextMenuAt(int x, int y) {
    QMetaObject::invokeMethod(
        &tray_, [this, x, y] { tray_.Menu()->popup(QPoint(x, y)); }, Qt::QueuedConnection);
}

bool PlacesNewestFirst(std::string_view commandLine) {
    // Xfce's tray (in xfce4-panel or its plugin wrapper) keeps the items it
    // has seen newest first; GNOME Shell's AppIndicator extension puts each
    // new item before the others.
    const std::string_view program = commandLine.substr(0, commandLine.find('\0'));
    return commandLine.find("/xfce4/panel/") != std::string_view::npos ||
           program.ends_with("xfce4-panel") || program.ends_with("gnome-shell");
}

} // namespace Tray::detail
