/*
 * Declares the Qt-backed tray, which owns its icon, menu and message queue and hands out menu item
 * ids.
 */
#pragma once

#include "platform/tray_facility.h"
#include "platform/tray_message_queue.h"

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace bridge {

// The tray over QSystemTrayIcon and a QMenu.
class QtTrayFacility final : public TrayFacility
{
    Q_OBJECT
public:
    explicit QtTrayFacility(QObject *parent = nullptr);
    // Defined in the source file, where the forward-declared icon and menu types are complete, as
    // unique_ptr needs to delete them.
    ~QtTrayFacility() override;

    [[nodiscard]] bool isAvailable() const override;
    void setIcon(bool warning = false) override;
    void setToolTip(const QString &text) override;
    void showMessage(const QString &title, const QString &text) override;
    // Counts up from 1, so 0 is not handed out.
    [[nodiscard]] int newItemId() override { return ++m_lastId; }
    void setContextMenu(const QList<TrayMenuItem> &items) override;
    void popUpContextMenu() override;
    void destroy() override;

private:
    bool m_windowless = false;
    // Null when windowless and after destroy(); methods test it before use.
    std::unique_ptr<QSystemTrayIcon> m_icon;
    std::unique_ptr<QMenu> m_menu;
    TrayMessageQueue m_messages;
    int m_lastId = 0;
};

} // namespace bridge
