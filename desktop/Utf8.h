// From the plain code's UTF-8 texts to Qt's strings.
#pragma once

#include <QString>
#include <string_view>

namespace Desktop {

/// The UTF-8 text as a QString.
inline QString ToQ(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace Desktop
