// The window's looks: the dialog font and the colours of a control.
#include "Looks.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace Window {

QFont DialogFont(int pixelSize, bool bold) {
    QFont font(QStringLiteral("Liberation Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

void PaintBackground(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::Base, colour);
    p.setColor(QPalette::Window, colour);
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

QRect PlaceWithin(const QRect& available, const QSize& size, const QMargins& frame) {
    const QRect room = available.marginsRemoved(frame);
    const QSize fitted(std::max(1, std::min(size.width(), room.width())),
                       std::max(1, std::min(size.height(), room.height())));
    QRect placed(QPoint(0, 0), fitted);
    placed.moveCenter(room.center());
    return placed;
}

void PlaceOnScreen(QWidget* window, const QWidget* near) {
    const QScreen* screen = near ? near->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    window->setGeometry(PlaceWithin(screen->availableGeometry(), window->size()));
}

void PaintText(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::Text, colour);
    w->setPalette(p);
}

} // namespace Window
