#include "gui/icons.h"

#include <QPainter>
#include <QPainterPath>

namespace quillor {

namespace {

const QColor kBlue(31, 78, 140);

// A quill over a baseline: the agent signs.
void DrawQuill(QPainter& p, const QRectF& r)
{
    QPainterPath feather;
    feather.moveTo(r.left() + r.width() * 0.15, r.bottom() - r.height() * 0.15);
    feather.cubicTo(r.left() + r.width() * 0.35, r.top() + r.height() * 0.45,
        r.left() + r.width() * 0.6, r.top() + r.height() * 0.1, r.right() - r.width() * 0.08,
        r.top() + r.height() * 0.05);
    feather.cubicTo(r.right() - r.width() * 0.2, r.top() + r.height() * 0.45,
        r.left() + r.width() * 0.55, r.bottom() - r.height() * 0.35, r.left() + r.width() * 0.15,
        r.bottom() - r.height() * 0.15);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawPath(feather);
    p.setPen(QPen(kBlue, std::max(1.0, r.height() / 16)));
    p.drawLine(QPointF(r.left() + r.width() * 0.1, r.bottom() - r.height() * 0.06),
        QPointF(r.right() - r.width() * 0.1, r.bottom() - r.height() * 0.06));
}

QPixmap Canvas(const QSize& size)
{
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

} // namespace

QPixmap MakeLogoPixmap(const QSize& size)
{
    QPixmap pixmap = Canvas(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(size.width(), size.height());
    const QRectF square((size.width() - side) / 2, (size.height() - side) / 2, side, side);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(square.adjusted(1, 1, -1, -1), side / 6, side / 6);
    DrawQuill(p, square.adjusted(side / 8, side / 8, -side / 8, -side / 8));
    return pixmap;
}

QIcon MakeTrayIcon()
{
    QIcon icon;
    for (const int side : {16, 22, 32, 48, 64}) {
        icon.addPixmap(MakeLogoPixmap(QSize(side, side)));
    }
    return icon;
}

QIcon MakeShowLogIcon()
{
    QPixmap pixmap = Canvas(QSize(16, 16));
    QPainter p(&pixmap);
    p.setPen(QPen(kBlue, 1));
    p.setBrush(Qt::white);
    p.drawRect(2, 1, 11, 13);
    for (int y = 4; y <= 11; y += 3) {
        p.drawLine(4, y, 11, y);
    }
    return QIcon(pixmap);
}

QIcon MakeCloseIcon()
{
    QPixmap pixmap = Canvas(QSize(16, 16));
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(200, 30, 30), 2));
    p.drawLine(4, 4, 12, 12);
    p.drawLine(12, 4, 4, 12);
    return QIcon(pixmap);
}

} // namespace quillor
