/*
 * Draws one of a fixed set of named icons, as strokes or filled shapes in a single colour, on a
 * square grid fitted to the item. A changed name or colour only schedules a repaint through
 * update(); the drawing happens later, when the scene graph calls paint(). A name that matches no
 * branch draws nothing.
 */
#include "screens/line_icon.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bridge {

namespace {

constexpr double pi = std::numbers::pi;

// An arc of the circle around (cx, cy), clockwise on screen from `from` to
// `to` (radians, 0 pointing right).
void addArc(QPainterPath &path, double cx, double cy, double r, double from, double to)
{
    // For the power icon, from is -54 degrees and to is 234: Qt gets a start of 54 and a sweep of
    // -288, which leaves a gap of 72 degrees centred on the top.
    const QRectF box(cx - r, cy - r, 2 * r, 2 * r);
    const double start = -from * 180 / pi; // Qt counts degrees anticlockwise
    // Starts a new subpath at the arc's first point; without it arcTo would draw a line there from
    // the current position.
    path.arcMoveTo(box, start);
    path.arcTo(box, start, -(to - from) * 180 / pi);
}

} // namespace

LineIcon::LineIcon(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    setImplicitSize(20, 20);
}

void LineIcon::setName(const QString &name)
{
    if (name == m_name)
        return;
    m_name = name;
    update();
    Q_EMIT nameChanged();
}

void LineIcon::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
    Q_EMIT colorChanged();
}

void LineIcon::itemChange(ItemChange change, const ItemChangeData &value)
{
    // On a screen of another density: drawn again at its pixels, not scaled.
    if (change == ItemDevicePixelRatioHasChanged)
        update();
    QQuickPaintedItem::itemChange(change, value);
}

void LineIcon::paint(QPainter *painter)
{
    // Drawn on a 20 × 20 grid, scaled to the item and centred in it.
    const double s = std::min(width(), height());
    if (s <= 0)
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    // An item of 40 by 24 gives s = 24: the origin moves 8 to the right, then each grid unit
    // becomes 1.2, so the pen of width 2 draws 2.4 wide.
    painter->translate((width() - s) / 2, (height() - s) / 2);
    painter->scale(s / 20, s / 20);
    QPen pen(m_color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // Captures pen by reference, so a width set later, as for warning, still counts.
    const auto stroke = [&](const QPainterPath &path) { painter->strokePath(path, pen); };
    const auto fill = [&](const QPainterPath &path) { painter->fillPath(path, m_color); };
    QPainterPath path;
    if (m_name == QLatin1String("play")) {
        path.moveTo(6, 4);
        path.lineTo(16, 10);
        path.lineTo(6, 16);
        path.closeSubpath();
        fill(path);
    } else if (m_name == QLatin1String("pause")) {
        path.addRect(5, 4, 3.5, 12);
        path.addRect(11.5, 4, 3.5, 12);
        fill(path);
    } else if (m_name == QLatin1String("power")) {
        addArc(path, 10, 11, 6, -pi * 0.3, pi * 1.3);
        path.moveTo(10, 2.5);
        path.lineTo(10, 10);
        stroke(path);
    } else if (m_name == QLatin1String("refresh")) {
        // A circle open at the upper right, its end an arrowhead turning clockwise.
        const double end = pi * 1.72;
        addArc(path, 10, 10, 6, pi * 0.05, end);
        stroke(path);
        // With end at 309.6 degrees the arc stops near (13.8, 5.4). The tip lies 3.2 further along
        // the tangent, and the base, 5.6 wide, sits 0.6 back so that it overlaps the line's end.
        const double x = 10 + 6 * std::cos(end), y = 10 + 6 * std::sin(end);
        const double tx = -std::sin(end), ty = std::cos(end); // the way it turns
        const double nx = std::cos(end), ny = std::sin(end);  // outwards
        QPainterPath head;
        head.moveTo(x + tx * 3.2, y + ty * 3.2);
        head.lineTo(x + nx * 2.8 - tx * 0.6, y + ny * 2.8 - ty * 0.6);
        head.lineTo(x - nx * 2.8 - tx * 0.6, y - ny * 2.8 - ty * 0.6);
        head.closeSubpath();
        fill(head);
    } else if (m_name == QLatin1String("more")) {
        for (const double y : {4.0, 10.0, 16.0})
            path.addEllipse(QPointF(10, y), 1.6, 1.6);
        fill(path);
    } else if (m_name == QLatin1String("check")) {
        path.moveTo(4, 10.5);
        path.lineTo(8, 14.5);
        path.lineTo(16, 5.5);
        stroke(path);
    } else if (m_name == QLatin1String("cross")) {
        path.moveTo(5, 5);
        path.lineTo(15, 15);
        path.moveTo(15, 5);
        path.lineTo(5, 15);
        stroke(path);
    } else if (m_name == QLatin1String("warning")) {
        path.moveTo(10, 4);
        path.lineTo(10, 11.5);
        // A stroke only 0.1 long: its round caps make it a dot about as wide as the pen.
        path.moveTo(10, 15.5);
        path.lineTo(10, 15.6);
        pen.setWidthF(2.6);
        stroke(path);
    } else if (m_name == QLatin1String("dash")) {
        path.moveTo(5, 10);
        path.lineTo(15, 10);
        stroke(path);
    }
}

} // namespace bridge
