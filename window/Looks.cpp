// The window's looks: the dialog font and the colours of a control.
#include "Looks.h"

#include <QPalette>
#include <QWidget>

namespace Window {

QFont DialogFont(int pixelSize, bool bold) {
    // If this family is missing, the SansSerif hint below lets Qt fall back to another sans-serif
    // font.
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
    // Without autofill, a plain widget paints no background, so the Window colour would not show.
    w->setAutoFillBackground(true);
}

void PaintText(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    // WindowText colours labels; Text colours an edit's typed text.
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::Text, colour);
    w->setPalette(p);
}

} // namespace Window
