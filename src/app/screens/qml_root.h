#pragma once

#include "app_export.h"

#include <QString>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace bridge {

class BridgeApp;

// Loads the screens into the window's content, bound to `app`; none, with
// the QML errors in `errors`, when they cannot be made.
APP_EXPORT QQuickItem *loadScreens(QQuickWindow &window, QQmlEngine &engine, BridgeApp &app,
                                   QString *errors);

} // namespace bridge
