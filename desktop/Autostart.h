// Starting Pemla at login: the XDG autostart entry, written and removed.
#pragma once

#include <string>
#include <string_view>

namespace Autostart {

/// The autostart entry's path: <xdgConfigHome>/autostart/pemla.desktop, with
/// $HOME/.config for an unset or relative xdgConfigHome; empty without either.
std::string EntryPath(const char* xdgConfigHome, const char* home);

/// The entry's text, starting the executable at its absolute path. The path
/// is quoted and escaped as desktop entries require, so spaces, quotes, "$",
/// "\" and "%" in it stay part of the path.
std::string EntryText(std::string_view executable);

/// The entry exists.
bool Enabled(const std::string& entryPath);

/// Writes the entry for executable (making its folders) or removes it.
/// Throws std::system_error naming the path when that fails.
void Set(const std::string& entryPath, std::string_view executable, bool on);

} // namespace Autostart
