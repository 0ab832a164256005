#include "platform/qt_tray_facility.h"

#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

#include <stdexcept>

namespace bridge {

QtTrayFacility::QtTrayFacility(QObject *parent)
    : TrayFacility(parent), m_icon(std::make_unique<QSystemTrayIcon>()),
      m_menu(std::make_unique<QMenu>())
{
    connect(m_icon.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    Q_EMIT mouseDown();
                else if (reason == QSystemTrayIcon::Context)
                    Q_EMIT rightMouseDown();
            });
}

QtTrayFacility::~QtTrayFacility() = default;

bool QtTrayFacility::isAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtTrayFacility::setIcon()
{
    if (!m_icon)
        throw std::runtime_error("the tray icon was removed");
    const QIcon icon(QStringLiteral(":/assets/tray/tray_icon.ico"));
    if (icon.isNull())
        throw std::runtime_error("the tray icon asset cannot be read");
    m_icon->setIcon(icon);
    m_icon->show();
}

void QtTrayFacility::setToolTip(const QString &text)
{
    if (m_icon)
        m_icon->setToolTip(text);
}

void QtTrayFacility::setContextMenu(const QList<TrayMenuItem> &items)
{
    m_menu->clear();
    for (const TrayMenuItem &item : items) {
        if (item.type == TrayMenuItem::Type::separator) {
            m_menu->addSeparator();
            continue;
        }
        QAction *action = m_menu->addAction(item.label);
        action->setEnabled(item.enabled);
        if (item.type == TrayMenuItem::Type::checkbox) {
            action->setCheckable(true);
            action->setChecked(item.checked);
        }
        connect(action, &QAction::triggered, this,
                [this, id = item.id] { Q_EMIT menuItemClicked(id); });
    }
    if (m_icon)
        m_icon->setContextMenu(m_menu.get());
}

void QtTrayFacility::popUpContextMenu()
{
    // Qt shows the context menu itself on a right click where the desktop supports it.
    if (m_icon && !m_icon->contextMenu())
        m_menu->popup(QCursor::pos());
}

void QtTrayFacility::destroy()
{
    if (m_icon)
        m_icon->hide();
    m_icon.reset();
}

} // namespace bridge
