// The handlers' error boundary: what a handler throws is said to the user, and goes no further.
#include "Handlers.h"

#include "JoyInit.h"
#include "Text.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <cstdio>

namespace Window {

namespace {

// While this is empty, the default message box is used.
std::function<void(const QString&)> ErrorSink;
// A QPointer turns null when its widget is destroyed, so the message box then opens without a
// parent.
QPointer<QWidget> ErrorOwner;

} // namespace

void SetErrorSink(std::function<void(const QString&)> sink) {
    ErrorSink = std::move(sink);
}

void SetErrorOwner(QWidget* owner) {
    ErrorOwner = owner;
}

bool RunHandler(const std::function<void()>& body) noexcept {
    QString message;
    try {
        body();
        return true;
    } catch (const JoyInit::EIniFileException& e) {
        sys::Say(std::string(e.what()) + " (" + e.reason() + ")");
        message = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        message = QStringLiteral("Unknown error");
    }
    // Showing the error may itself throw; stderr is the last resort, so nothing leaves this
    // noexcept function.
    try {
        if (ErrorSink)
            ErrorSink(message);
        else
            QMessageBox::critical(ErrorOwner.data(), QStringLiteral("Pemla"), message);
    } catch (...) {
        std::fprintf(stderr, "pemla: %s\n", message.toLocal8Bit().constData());
    }
    return false;
}

} // namespace Window
