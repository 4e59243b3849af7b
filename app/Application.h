// The face of app/: program start. The command line (Options.h), one Pemla per settings file
// (Instance.h), the application object's font and style (here), and main in Pemla.cpp, which
// hands --headless to the service program and otherwise runs the window.
#pragma once

#include <string_view>
#include <vector>

namespace Pemla {

/// The Qt platform plugin to ask for, given the environment's variables (get
/// returns null for one not set) and the command line: "xcb;wayland" (X11,
/// Wayland where the X server does not answer) in a Wayland session that has
/// an X server too (XWayland), so that the window and the tray behave as on
/// X11; "" (Qt's own choice) where the user named a platform
/// (QT_QPA_PLATFORM, -platform) or there is no X server.
const char* PreferredPlatform(const std::vector<std::string_view>& args,
                              const char* (*get)(const char*));

/// Gives the application Pemla's names (application "Pemla", desktop entry
/// "pemla"), font and style. Call once after the QApplication exists and
/// before the first window is made.
void PrepareApplication();

} // namespace Pemla
