// The application object's font and style.
#include "Application.h"

#include "Looks.h"
#include "Style.h"

#include <QApplication>

namespace Pemla {

void PrepareApplication() {
    QApplication::setFont(Window::DialogFont(11)); // one font family for everything
    QApplication::setStyle(new TStyle);
}

} // namespace Pemla
