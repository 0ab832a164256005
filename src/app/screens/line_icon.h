#pragma once

#include "app_export.h"

#include <QColor>
#include <QQuickPaintedItem>
#include <QString>

namespace bridge {

// A small line icon drawn here, so it shows on every platform whatever fonts
// it has: play, pause, power, refresh, more, check, cross, warning, dash.
// Painted into the item's own node, which the scene graph repaints whenever
// it makes the node anew: a window that dropped its scene graph while hidden,
// or moved to another screen, shows it again.
class APP_EXPORT LineIcon : public QQuickPaintedItem
{
    Q_OBJECT
    Q_DISABLE_COPY(LineIcon)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit LineIcon(QQuickItem *parent = nullptr);

    [[nodiscard]] const QString &name() const { return m_name; }
    [[nodiscard]] const QColor &color() const { return m_color; }
    void setName(const QString &name);
    void setColor(const QColor &color);

    void paint(QPainter *painter) override;

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;

Q_SIGNALS:
    void nameChanged();
    void colorChanged();

private:
    QString m_name;
    QColor m_color = Qt::black;
};

} // namespace bridge
