// The face of desktop/: how Pemla shows on the desktop, apart from its own window.
//
// Here: the tray icons with their digits, on StatusNotifierItems or XEmbed (Tray.h; the
// items, the watcher and the menu behind it stay inside); the window's names in the task bar
// (WindowNames.h); the desktop notifications of alarm changes (Notifier.h); starting at login
// (Autostart.h); the UTF-8 texts of the plain code as Qt's strings (Utf8.h). Each public header
// stands alone, so that a test or a benchmark takes only the part it needs; the window includes
// this one.
#pragma once

#include "Autostart.h"
#include "Notifier.h"
#include "Tray.h"
#include "Utf8.h"
#include "WindowNames.h"
