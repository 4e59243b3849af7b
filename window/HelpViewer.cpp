// The help viewer: reads the help file from the resources and opens it at its contents.
#include "HelpViewer.h"

#include "JoyInit.h"

#include <QDialog>
#include <QFile>
#include <QScrollBar>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace Window {

// The dialog is a child of owner, so Qt deletes it with the owner; the caller decides when to show
// it.
QWidget* MakeHelpViewer(QWidget* owner, const QString& helpFile) {
    auto* dialog = new QDialog(owner);
    dialog->setObjectName(QStringLiteral("HelpViewer"));
    dialog->setWindowTitle(QStringLiteral("Pemla – Ohje"));
    dialog->resize(640, 560);
    auto* browser = new QTextBrowser(dialog);
    browser->setObjectName(QStringLiteral("HelpText"));
    browser->setOpenExternalLinks(false);
    QFile file(QStringLiteral(":/help/") + helpFile);
    // The page comes from the Qt resources under :/help/, with @ASETUSTIEDOSTO@ replaced by
    // JoyInit::IniName, HTML-escaped so the name shows as plain text. Without the resource the
    // viewer still opens and names the missing file.
    if (file.open(QIODevice::ReadOnly))
        browser->setHtml(QString::fromUtf8(file.readAll())
                             .replace(QStringLiteral("@ASETUSTIEDOSTO@"),
                                      QString::fromStdString(JoyInit::IniName).toHtmlEscaped()));
    else
        browser->setPlainText(QStringLiteral("Ohjetiedostoa %1 ei löydy.").arg(helpFile));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(browser);
    return dialog;
}

// Returns the viewer to its start by resetting the cursor and both scroll bars. It finds the
// browser by the name HelpText and does nothing if that child is absent.
void ShowHelpContents(QWidget* viewer) {
    if (auto* text = viewer->findChild<QTextBrowser*>(QStringLiteral("HelpText"))) {
        text->moveCursor(QTextCursor::Start);
        text->verticalScrollBar()->setValue(0);
        text->horizontalScrollBar()->setValue(0);
    }
}

} // namespace Window
