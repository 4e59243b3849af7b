// The application's style: only the chevron differs from the platform's.
#include "Style.h"

#include "ChevronEngine.h"

namespace Pemla {

QIcon TStyle::standardIcon(StandardPixmap icon, const QStyleOption* option,
                           const QWidget* widget) const {
    if (icon == SP_ToolBarHorizontalExtensionButton) return QIcon(new TChevronEngine);
    return QProxyStyle::standardIcon(icon, option, widget);
}

} // namespace Pemla
