#pragma once

#include "app_export.h"

#include <QList>
#include <QObject>
#include <QString>

namespace bridge {

// One item of the tray's context menu.
struct TrayMenuItem
{
    enum class Type { normal, separator, checkbox };
    int id = 0; // fresh from the facility on every build
    QString key;
    Type type = Type::normal;
    QString label;
    bool checked = false;
    bool enabled = true;
};

// The system tray: an icon, its tooltip, its context menu and its
// notifications. Calls may throw.
class APP_EXPORT TrayFacility : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~TrayFacility() override = default;

    // False where the desktop has no tray.
    [[nodiscard]] virtual bool isAvailable() const = 0;
    // The bridge's icon; `warning` marks it when nothing can print.
    virtual void setIcon(bool warning = false) = 0;
    virtual void setToolTip(const QString &text) = 0;
    // A desktop notification from the icon; nothing where the desktop shows none.
    virtual void showMessage(const QString &title, const QString &text) = 0;
    [[nodiscard]] virtual int newItemId() = 0;
    virtual void setContextMenu(const QList<TrayMenuItem> &items) = 0;
    virtual void popUpContextMenu() = 0;
    virtual void destroy() = 0;

Q_SIGNALS:
    void mouseDown();
    void rightMouseDown();
    void menuItemClicked(int id);
};

} // namespace bridge
