// The application's style: the platform's own, with the menu bar's chevron drawn in code.
#pragma once

#include <QProxyStyle>

namespace Pemla {

/// The platform's own style, except that a menu bar's overflow chevron is drawn
/// in code. The stock one is a PNG whose loading pulls every image format
/// plugin into the process (about 0.6 MB resident) when the menu bar is made.
class TStyle final : public QProxyStyle {
public:
    QIcon standardIcon(StandardPixmap icon, const QStyleOption* option,
                       const QWidget* widget) const override;
};

} // namespace Pemla
