// What the main window's source files share: the controls' object names, tags and making.
#pragma once

#include "Utf8.h"

#include <QObject>
#include <QString>
#include <QWidget>
#include <string_view>

namespace Window::detail {

/// The object names the window and its controls are found by (QObject::findChild): tests and
/// desktop tools look them up, so they stay as designed whatever the members are called.
/// The per-channel ones are numbered from 1: "CheckBox1" to "CheckBox4", and so on.
namespace Names {
inline constexpr const char* Window = "Form1";
inline constexpr const char* RowsFrame = "Panel1";
inline constexpr const char* CounterHeading = "StaticText5";
inline constexpr const char* TemperatureHeading = "StaticText6";
inline constexpr const char* CheckBoxes = "CheckBox";
inline constexpr const char* Rows = "Kanava";
inline constexpr const char* TempEdits = "Temp";
inline constexpr const char* CalButtons = "Button";
inline constexpr const char* LogTrouble = "LogTrouble";
inline constexpr const char* CalibrationBox = "GroupBox1";
inline constexpr const char* Arrow = "Label11";
inline constexpr const char* Instructions = "Memo1";
inline constexpr const char* BConstantBox = "GroupBox2";
inline constexpr const char* BConstantEdit = "BEdit1";
inline constexpr const char* OkButton = "Button5";
inline constexpr const char* SkipButton = "Button6";
inline constexpr const char* CancelButton = "Button7";
inline constexpr const char* FileMenu = "File1";
inline constexpr const char* AutostartAction = "Autostart1";
inline constexpr const char* LogAction = "Loki1";
inline constexpr const char* ExitAction = "Exit1";
inline constexpr const char* AlarmsAction = "Halytykset1";
inline constexpr const char* SensorsAction = "Anturit1";
inline constexpr const char* PlotAction = "Kayra1";
inline constexpr const char* HelpAction = "Ohje1";
} // namespace Names

using Desktop::ToQ;

template <typename W>
W* Make(QWidget* parent, const char* name, int left, int top, int width, int height) {
    auto* w = new W(parent);
    w->setObjectName(QLatin1String(name));
    w->setGeometry(left, top, width, height);
    return w;
}

inline void SetTag(QObject* o, int tag) {
    o->setProperty("Tag", tag);
}
inline int TagOf(const QObject* o) {
    return o ? o->property("Tag").toInt() : -1;
}

} // namespace Window::detail
