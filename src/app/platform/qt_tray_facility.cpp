/*
 * Puts the bridge's icon, menu and messages in the desktop's tray through Qt, and turns clicks
 * into signals. The icon object exists from construction until destroy(), except on platforms
 * without a screen, where it is never made. It stays hidden until setIcon() first succeeds.
 * Messages pass through a queue that calls back here to show them, and a menu click comes out as
 * menuItemClicked with the item's id.
 */
#include "platform/qt_tray_facility.h"

#include "platform/clock.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

#include <stdexcept>

namespace bridge {

namespace {
// Platforms that draw nothing on a screen have no tray to put an icon in.
bool windowless()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}
} // namespace

QtTrayFacility::QtTrayFacility(QObject *parent)
    : TrayFacility(parent), m_windowless(windowless()), m_menu(std::make_unique<QMenu>()),
      m_messages(Clock::system(), [this](const QString &title, const QString &text,
                                         std::chrono::milliseconds shownFor) {
          // Checked when the queue delivers, not when the message was posted: destroy() may have
          // removed the icon in between.
          if (m_icon && QSystemTrayIcon::supportsMessages())
              m_icon->showMessage(title, text, m_icon->icon(), int(shownFor.count()));
      })
{
    if (m_windowless)
        return;
    m_icon = std::make_unique<QSystemTrayIcon>();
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
    return !m_windowless && QSystemTrayIcon::isSystemTrayAvailable();
}

namespace {
// The icon with an amber badge in its lower right corner, drawn at each of
// the icon's own sizes so it stays sharp in every tray.
QIcon withWarningBadge(const QIcon &icon)
{
    QIcon badged;
    // An icon that names no sizes of its own would otherwise run the loop zero times and come back
    // empty.
    QList<QSize> sizes = icon.availableSizes();
    if (sizes.isEmpty())
        sizes = {QSize(16, 16), QSize(32, 32), QSize(48, 48)};
    for (const QSize &size : std::as_const(sizes)) {
        QPixmap pixmap = icon.pixmap(size);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // At 16 pixels the side is 8.8, so the badge spans 7.2 to 16 both ways. A tenth of that
        // would be a 0.88 pen, which the minimum lifts to 1; at 32 pixels the side is 17.6 and the
        // pen 1.76.
        const qreal side = size.width() * 0.55;
        const QRectF badge(size.width() - side, size.height() - side, side, side);
        painter.setPen(QPen(Qt::white, std::max(1.0, side / 10)));
        painter.setBrush(QColor(0xF5, 0x9E, 0x0B));
        painter.drawEllipse(badge.adjusted(0.5, 0.5, -0.5, -0.5));
        painter.setPen(
            QPen(QColor(0x1F, 0x29, 0x37), std::max(1.5, side / 7), Qt::SolidLine, Qt::RoundCap));
        const qreal x = badge.center().x();
        // The exclamation mark: a stroke from 25% to 58% of the badge's height, then a dot at 76%
        // that the round cap makes visible.
        painter.drawLine(QPointF(x, badge.top() + side * 0.25),
                         QPointF(x, badge.top() + side * 0.58));
        painter.drawPoint(QPointF(x, badge.top() + side * 0.76));
        painter.end();
        badged.addPixmap(pixmap);
    }
    return badged;
}
} // namespace

void QtTrayFacility::setIcon(bool warning)
{
    if (m_windowless)
        return;
    // After destroy() this throws, whereas the tooltip and message calls do nothing.
    if (!m_icon)
        throw std::runtime_error("the tray icon was removed");
    const QIcon icon(QStringLiteral(":/assets/tray/tray_icon.ico"));
    if (icon.isNull())
        throw std::runtime_error("the tray icon asset cannot be read");
    m_icon->setIcon(warning ? withWarningBadge(icon) : icon);
    m_icon->show();
}

void QtTrayFacility::setToolTip(const QString &text)
{
    if (m_icon)
        m_icon->setToolTip(text);
}

void QtTrayFacility::showMessage(const QString &title, const QString &text)
{
    if (m_icon)
        m_messages.post(title, text);
}

void QtTrayFacility::setContextMenu(const QList<TrayMenuItem> &items)
{
    // Clearing deletes the actions the menu owns, and their connections with them, so a rebuilt
    // menu does not report old ids.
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
        // The id is copied into the lambda because `items` may be gone by the time of a click.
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
