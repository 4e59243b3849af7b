// The handlers' error boundary: no exception of a handler reaches Qt's event loop.
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace Window {

/// Shows an error that ended a handler. By default a message box; tests may
/// install their own sink. Passing an empty function restores the default.
void SetErrorSink(std::function<void(const QString&)> sink);
/// The window the default message box belongs to (null: none); the main
/// window names itself while it lives.
void SetErrorOwner(QWidget* owner);
/// Runs a handler's body; an exception it throws is shown through the error
/// sink and goes no further. Returns false when the body threw.
bool RunHandler(const std::function<void()>& body) noexcept;

} // namespace Window
