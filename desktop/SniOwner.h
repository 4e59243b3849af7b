// What the tray's D-Bus objects ask of the program.
#pragma once

class QString;

namespace Tray::detail {

/// What the items and their menus ask of the tray.
class TSniOwner {
public:
    virtual ~TSniOwner() = default;
    virtual void Activated() = 0;
    virtual void MenuChosen(int id) = 0;
    virtual void ContextMenuAt(int x, int y) = 0;
    virtual void TokenGiven(const QString& token) = 0;
};

} // namespace Tray::detail
