// The help viewer: the window's help file, shown from the program's resources.
#pragma once

#include <QString>

class QWidget;

namespace Window {

/// A dialog of owner's, named "HelpViewer", that shows the help file compiled
/// into the program (its text browser is named "HelpText"), the settings
/// file's name written in; says so where the file is missing.
QWidget* MakeHelpViewer(QWidget* owner, const QString& helpFile);

/// Scrolls the viewer back to the help's contents.
void ShowHelpContents(QWidget* viewer);

} // namespace Window
