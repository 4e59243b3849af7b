// The window's looks: the dialog font, the button face and the painting of a control's colours.
// The channels' and the alarms' colours are the tray's (Tray.h), which draws them too.
#pragma once

#include <QColor>
#include <QFont>

class QWidget;

namespace Window {

/// The font that stands in for the classic 8-point dialog font, at a pixel size.
QFont DialogFont(int pixelSize, bool bold = false);

/// The read-only edits' background.
inline const QColor ButtonFace(0xF0, 0xF0, 0xF0);

/// Fills the control's background (and an edit's base) with colour.
void PaintBackground(QWidget* w, const QColor& colour);
/// Draws the control's text in colour.
void PaintText(QWidget* w, const QColor& colour);

} // namespace Window
