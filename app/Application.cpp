// The application object's font and style: one font family, and the platform's style with a
// menu-bar chevron drawn in code.
#include "Application.h"

#include "Looks.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QProxyStyle>

namespace Pemla {

namespace {

/// The chevron a menu bar shows when its items do not fit, drawn only when
/// someone looks at it.
class TChevronEngine final : public QIconEngine {
public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const QPalette palette = QGuiApplication::palette();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(
            QPen(palette.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                               QPalette::ButtonText),
                 1.5));
        const QRectF r = QRectF(rect).adjusted(rect.width() * 0.25, rect.height() * 0.3,
                                               -rect.width() * 0.25, -rect.height() * 0.3);
        const qreal half = r.width() / 2;
        for (const qreal left : {r.left(), r.left() + half}) {
            const QPointF tip(left + half * 0.8, r.center().y());
            painter->drawLine(QPointF(left, r.top()), tip);
            painter->drawLine(tip, QPointF(left, r.bottom()));
        }
        painter->restore();
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }
    QIconEngine* clone() const override { return new TChevronEngine; }
};

/// The platform's own style, except that a menu bar's overflow chevron is drawn
/// in code. The stock one is a PNG whose loading pulls every image format
/// plugin into the process (about 0.6 MB resident) when the menu bar is made.
class TStyle final : public QProxyStyle {
public:
    QIcon standardIcon(StandardPixmap icon, const QStyleOption* option,
                       const QWidget* widget) const override {
        if (icon == SP_ToolBarHorizontalExtensionButton) return QIcon(new TChevronEngine);
        return QProxyStyle::standardIcon(icon, option, widget);
    }
};

} // namespace

void PrepareApplication() {
    QApplication::setFont(Unit1::DialogFont(11)); // one font family for everything
    QApplication::setStyle(new TStyle);
}

} // namespace Pemla
