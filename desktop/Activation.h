// The main window's first showing, minimized, and bringing it forward with the token a launcher
// or a tray host gave for it.
#pragma once

#include <QString>

class QWidget;

namespace Desktop {

/// Shows window minimized, as it starts. Where GNOME Shell shows its overview
/// (as it does at login), on X11, the window waits for the overview to close
/// (or the shell to leave the bus): mapped while the overview shows, it comes
/// up minimized in name only and shows when the overview closes. A window
/// shown meanwhile (BringForward) stays as it is.
void StartMinimized(QWidget& window);

/// Shows window (restored from minimized or hidden), raises it and asks for
/// the keyboard focus. On Wayland, where a client may not take the focus by
/// itself, token (an xdg-activation token from the tray host or the launcher
/// of a second start) lets the compositor bring it forward; it is used once.
/// Elsewhere the token is ignored.
void BringForward(QWidget& window, const QString& token = {});

/// The xdg-activation token the launcher gave this process
/// (XDG_ACTIVATION_TOKEN), taken out of the environment so that nothing this
/// process starts inherits it. Empty when there was none.
QString TakeLaunchToken();

/// Whether the window is on the screen for the user: shown and not minimized
/// where the platform tells (X11), and where it does not (Wayland) shown and
/// the active window.
bool InFront(const QWidget& window);

} // namespace Desktop
