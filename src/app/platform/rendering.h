#pragma once

#include "app_export.h"

#include <QByteArray>
#include <QString>

class QQuickWindow;

namespace bridge {

// The bridge's own switch for how its screens are drawn, since Qt's QT_*
// variables do not reach every process (wine drops them): "software" draws
// without the graphics card, "hardware" tries the card again after a
// fallback was remembered.
inline constexpr char renderingVariable[] = "QUORVELIN_RENDERING";

struct RenderingChoice
{
    bool software = false;
    // The log line that says why the screens are drawn in software; empty
    // when they are not.
    QString why;
};

// What `variable` (the switch's value) asks for, else software where an
// earlier run's graphics backend failed to start (`remembered`).
[[nodiscard]] APP_EXPORT RenderingChoice renderingChoice(const QByteArray &variable,
                                                         bool remembered);

// Tells Qt; only before the first window exists, since Qt picks its scene
// graph once per process.
APP_EXPORT void applyRendering(const RenderingChoice &choice);

// The switch and what `folder` remembers, applied.
APP_EXPORT RenderingChoice chooseRendering(const QString &folder);

// Where a failed start is remembered: the settings folder.
[[nodiscard]] APP_EXPORT QString defaultRenderingFolder();

// Before `window` first shows: a graphics backend that cannot start is said
// once and remembered in `folder`, so later starts draw in software; without
// this Qt ends the program. This run's scene graph cannot change any more.
APP_EXPORT void fallBackToSoftwareRendering(QQuickWindow &window, const QString &folder);

} // namespace bridge
