#pragma once

class QQuickWindow;

namespace bridge {

// The application's entry point, called by the host once its main window
// exists. False when another bridge of this user runs: this launch has
// handed over to it and the host should exit with 0.
bool main(QQuickWindow &window);

} // namespace bridge
