// What the main window's source files share: the controls' tags and their making.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>
#include <string_view>

namespace Unit1::detail {

inline QString ToQ(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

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

} // namespace Unit1::detail
