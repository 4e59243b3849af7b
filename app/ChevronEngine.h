// The chevron a menu bar shows when its items do not fit, drawn in code.
#pragma once

#include <QIconEngine>

namespace Pemla {

/// The chevron a menu bar shows when its items do not fit, drawn only when
/// someone looks at it.
class TChevronEngine final : public QIconEngine {
public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QIconEngine* clone() const override { return new TChevronEngine; }
};

} // namespace Pemla
