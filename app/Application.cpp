// The application object's font and style.
#include "Application.h"

#include "Looks.h"
#include "Style.h"

#include <QApplication>

namespace Pemla {

void PrepareApplication() {
    // The names a desktop knows the windows by: WM_CLASS "pemla", "Pemla" on X11, the
    // application id and desktop entry "pemla" (Wayland, KDE), as installed or not.
    QApplication::setApplicationName(QStringLiteral("Pemla"));
    QApplication::setDesktopFileName(QStringLiteral("pemla"));
    QApplication::setFont(Window::DialogFont(11)); // one font family for everything
    QApplication::setStyle(new TStyle);
}

} // namespace Pemla
