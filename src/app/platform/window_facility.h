#pragma once

#include "app_export.h"

#include <QObject>

namespace bridge {

// The main window as the desktop presence drives it. Calls may throw.
class APP_EXPORT WindowFacility : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~WindowFacility() override = default;

    virtual void ensureInitialized() = 0;
    virtual void waitUntilReadyToShow() = 0;
    // With the guard on, a close request becomes closeRequested.
    virtual void setPreventClose(bool prevent) = 0;
    // Restores a minimised window and shows it active.
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual void hide() = 0;
    virtual void minimize() = 0;
    virtual void setSkipTaskbar(bool skip) = 0;
    // Destroys the window, which ends the program.
    virtual void destroy() = 0;

Q_SIGNALS:
    void closeRequested();
};

} // namespace bridge
