#pragma once

#include <QStringList>

class QQuickWindow;

namespace bridge {

// The application's entry point, called by the host once its main window
// exists, with the program's arguments after its path. False when another
// bridge of this user runs: this launch has handed over to it and the host
// should exit with 0.
bool main(QQuickWindow &window, const QStringList &arguments);

} // namespace bridge
