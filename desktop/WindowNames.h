// The names the desktop shows for the main window: its icon name and, while minimized, its name.
#pragma once

#include <string>
#include <string_view>

class QWidget;

namespace Desktop {

/// The title as the minimized window's name: its words (the values and
/// "°C") separated by one space, without leading spaces; a minus sign
/// (U+2212) for a negative value and a figure dash (U+2012) for every other
/// hyphen-minus or em dash, so "---" becomes three figure dashes. Task bars
/// that cut a name at a hyphen or em dash, or that pad it, show it whole:
/// "   25   40   -5   80 °C" becomes "25 40 −5 80 °C".
std::string CompactTitle(std::string_view title);

/// Writes the application title as the window's icon name, and as its name
/// the compact title while it is minimized ("Pemla" while shown). On Wayland,
/// which has neither a minimized state a client could see nor an icon name,
/// the name is the compact title while the window is not the active one.
/// Leaves alone what is already so.
void WriteWindowNames(QWidget& window, std::string_view title);

/// Sends what Qt has queued for the X server now, without waiting for an
/// answer (Qt's setWindowTitle flushes; its setWindowIconText does not).
/// Does nothing on another platform.
void FlushToDisplay();

} // namespace Desktop
