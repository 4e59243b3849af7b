// The window's looks: the dialog font, the button face and the painting of a control's colours.
// The channels' and the alarms' colours are the tray's (Tray.h), which draws them too.
#pragma once

#include <QColor>
#include <QFont>
#include <QMargins>
#include <QRect>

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

/// Room kept around a window's client area for the window manager's frame and title.
inline constexpr QMargins FrameRoom(8, 40, 8, 8);
/// The client geometry of a window of size placed on a screen whose free area (clear of
/// panels) is available: centred in it with frame around it, made smaller where it does
/// not fit.
QRect PlaceWithin(const QRect& available, const QSize& size, const QMargins& frame = FrameRoom);
/// Moves (and where need be shrinks) window so that it lies in the free area of the screen
/// near shows on, or the primary screen's.
void PlaceOnScreen(QWidget* window, const QWidget* near);

} // namespace Window
