// The menu bar's chevron: two strokes in the button text's colour.
#include "ChevronEngine.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>

namespace Pemla {

void TChevronEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) {
    const QPalette palette = QGuiApplication::palette();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(
        QPen(palette.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                           QPalette::ButtonText),
             1.5));
    // The strokes keep to the middle half of the width and the middle 40% of the height: for a
    // 16×16 rect, r runs from x 4 to 12 and from y 4.8 to 11.2.
    const QRectF r = QRectF(rect).adjusted(rect.width() * 0.25, rect.height() * 0.3,
                                           -rect.width() * 0.25, -rect.height() * 0.3);
    const qreal half = r.width() / 2;
    // Two chevrons, one in each half of r, each with its tip 80% of the way across its half: with
    // half 4 the tips fall at x 7.2 and 11.2, both at y 8.
    for (const qreal left : {r.left(), r.left() + half}) {
        const QPointF tip(left + half * 0.8, r.center().y());
        painter->drawLine(QPointF(left, r.top()), tip);
        painter->drawLine(tip, QPointF(left, r.bottom()));
    }
    painter->restore();
}

// The pixmap is filled transparent first so that only the two strokes show; mode still picks the
// disabled or active colour through paint.
QPixmap TChevronEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pixmap;
}

} // namespace Pemla
