#pragma once

#include "app_export.h"

#include <QStringList>

class QQuickWindow;

namespace bridge {

// The application's entry point, called by the host once its main window
// exists, with the program's arguments after its path. False when another
// bridge of this user runs: this launch has handed over to it and the host
// should exit with 0.
APP_EXPORT bool main(QQuickWindow &window, const QStringList &arguments);

// Before the application object exists: settles the environment Qt reads.
APP_EXPORT void prepareEnvironment();

// Before any window system is touched: when this user's bridge already
// runs, hands it this launch's link (or a request to show its window). True
// when it took it and the host should exit with 0.
APP_EXPORT bool handOverToRunningBridge(const QStringList &arguments);

// Before the window exists: where keep-running has a service that brings the
// bridge back after a crash and this launch is outside it, the service runs
// the bridge and gets this launch's link. True when this launch is done and
// the host should exit with 0.
APP_EXPORT bool handOverToService(const QStringList &arguments);

// The host's --quit: asks this user's running bridge to quit as from its tray
// and returns once it has ended; false when it is still running.
APP_EXPORT bool quitRunningBridge();

// The host's --unpair, for the uninstaller: forgets the stored pairing and
// tells the server, which revokes its token, as far as the server answers
// within its deadline. False when the settings cannot be read or written.
APP_EXPORT bool unpairStoredPairing();

} // namespace bridge
