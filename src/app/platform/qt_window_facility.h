/*
 * Controls a window that the caller owns, tracking it through a QPointer that turns null when the
 * window is deleted.
 */
#pragma once

#include "platform/window_facility.h"

#include <QPointer>

class QWindow;

namespace bridge {

// The main window: close requests are intercepted while the guard is on.
class QtWindowFacility final : public WindowFacility
{
    Q_OBJECT
public:
    explicit QtWindowFacility(QWindow &window, QObject *parent = nullptr);

    void ensureInitialized() override;
    void waitUntilReadyToShow() override {}
    void setPreventClose(bool prevent) override { m_preventClose = prevent; }
    void show() override;
    void focus() override;
    void hide() override;
    void minimize() override;
    void setSkipTaskbar(bool skip) override;
    void destroy() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWindow &window();

    QPointer<QWindow> m_window;
    // Off by default, so closes go through until setPreventClose(true). It is read at each close
    // event, so a change applies from the next one.
    bool m_preventClose = false;
};

} // namespace bridge
