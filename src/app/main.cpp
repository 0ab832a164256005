#include "main.h"

#include "platform/debug_log.h"

#include <QQuickWindow>

namespace bridge {

void main(QQuickWindow &window)
{
    debugLog(QStringLiteral("[bridge] started, window \"%1\"").arg(window.title()));
}

} // namespace bridge
