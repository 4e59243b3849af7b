// The face of app/: program start. The command line (Options.h), one Pemla per settings file
// (Instance.h), the application object's font and style (here), and main in Pemla.cpp, which
// hands --headless to the service program and otherwise runs the window.
#pragma once

namespace Pemla {

/// Gives the application Pemla's names (application "Pemla", desktop entry
/// "pemla"), font and style. Call once after the QApplication exists and
/// before the first window is made.
void PrepareApplication();

} // namespace Pemla
