#pragma once

class QQuickWindow;

namespace bridge {

// The application's entry point, called by the host once its main window exists.
void main(QQuickWindow &window);

} // namespace bridge
