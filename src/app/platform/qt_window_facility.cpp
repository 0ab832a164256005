/*
 * Drives the main window and turns an attempt to close it into a signal while the guard is on.
 * ensureInitialized must run before the guard can work, since it installs the event filter that
 * sees the close. The other actions reach the window through window(), which throws once it has
 * been deleted.
 */
#include "platform/qt_window_facility.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWindow>

#include <stdexcept>

namespace bridge {

QtWindowFacility::QtWindowFacility(QWindow &window, QObject *parent)
    : WindowFacility(parent), m_window(&window)
{
}

QWindow &QtWindowFacility::window()
{
    if (!m_window)
        throw std::runtime_error("the main window is gone");
    return *m_window;
}

void QtWindowFacility::ensureInitialized()
{
    window().installEventFilter(this);
}

bool QtWindowFacility::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Close && m_preventClose) {
        // Ignoring the event refuses the close, and returning true keeps it from the window's own
        // handler.
        event->ignore();
        Q_EMIT closeRequested();
        return true;
    }
    return WindowFacility::eventFilter(watched, event);
}

void QtWindowFacility::show()
{
    QWindow &w = window();
    w.showNormal();
    w.raise();
}

void QtWindowFacility::focus()
{
    window().requestActivate();
}

void QtWindowFacility::hide()
{
    window().hide();
}

void QtWindowFacility::minimize()
{
    window().showMinimized();
}

void QtWindowFacility::setSkipTaskbar(bool skip)
{
    QWindow &w = window();
    if (w.flags().testFlag(Qt::Tool) == skip)
        return;
    const bool visible = w.isVisible();
    // A tool window has no taskbar button.
    w.setFlag(Qt::Tool, skip);
    // A window that was hidden stays hidden after the change.
    if (visible)
        w.show();
}

void QtWindowFacility::destroy()
{
    QWindow &w = window();
    // The filter goes first: with the guard on it would swallow the close below and emit
    // closeRequested instead.
    w.removeEventFilter(this);
    w.close();
    w.destroy();
    QCoreApplication::exit(0);
}

} // namespace bridge
