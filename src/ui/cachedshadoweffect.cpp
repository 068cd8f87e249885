#include "ui/cachedshadoweffect.h"

#include <QEvent>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QWidget>

CachedShadowEffect::CachedShadowEffect(QWidget *panel) : QGraphicsDropShadowEffect(panel)
{
    // A changed colour, radius or offset draws anew.
    const auto forget = [this] { m_stale = true; };
    connect(this, &QGraphicsDropShadowEffect::colorChanged, this, forget);
    connect(this, &QGraphicsDropShadowEffect::blurRadiusChanged, this, forget);
    connect(this, &QGraphicsDropShadowEffect::offsetChanged, this, forget);
    if (panel)
        panel->installEventFilter(this);
}

void CachedShadowEffect::sourceChanged(ChangeFlags flags)
{
    m_stale = true;
    QGraphicsDropShadowEffect::sourceChanged(flags);
}

bool CachedShadowEffect::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::FontChange:
    case QEvent::EnabledChange:
    case QEvent::Polish:
    case QEvent::DynamicPropertyChange:
    case QEvent::LayoutDirectionChange:
        m_stale = true;
        break;
    default:
        break;
    }
    return QGraphicsDropShadowEffect::eventFilter(watched, event);
}

void CachedShadowEffect::render(QPainter *painter)
{
    QPoint source_at;   // logical, from the painter's world origin
    QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &source_at, NoPad);
    if (source.isNull()) {
        m_shadowed = QPixmap();
        return;
    }
    // The panel's picture comes at the screen's pixel ratio (its size in
    // device pixels). The shadow is drawn in those device pixels, its
    // radius and offset scaled alike, and the result is handed back at the
    // same ratio: a picture taken as logical pixels would be drawn that
    // ratio too large, past the window's edges on a scaled screen.
    const qreal ratio = painter->device()->devicePixelRatioF();
    source.setDevicePixelRatio(1);
    QGraphicsScene scene;
    auto *item = new QGraphicsPixmapItem(source);
    auto *shadow = new QGraphicsDropShadowEffect;
    shadow->setColor(color());
    shadow->setBlurRadius(blurRadius() * ratio);
    shadow->setOffset(offset() * ratio);
    item->setGraphicsEffect(shadow);
    scene.addItem(item);
    const QRect bounds = shadow->boundingRectFor(item->boundingRect()).toAlignedRect();
    QPixmap out(bounds.size());
    out.fill(Qt::transparent);
    {
        QPainter p(&out);
        scene.render(&p, QRectF(QPointF(0, 0), bounds.size()), bounds);
    }
    out.setDevicePixelRatio(ratio);
    const QTransform t = painter->worldTransform();
    m_shadowed = out;
    m_at = QPointF(source_at) + QPointF(bounds.topLeft()) / ratio - QPointF(t.dx(), t.dy());
    m_pixel_ratio = ratio;
    m_stale = false;
    ++m_renders;
}

void CachedShadowEffect::draw(QPainter *painter)
{
    if (blurRadius() <= 0 && offset().isNull()) {
        drawSource(painter);
        return;
    }
    const QTransform t = painter->worldTransform();
    // Only a moved panel can reuse the picture; scaled or turned, draw as
    // the plain effect does.
    if (t.type() > QTransform::TxTranslate) {
        QGraphicsDropShadowEffect::draw(painter);
        return;
    }
    if (m_stale || m_shadowed.isNull() || m_pixel_ratio != painter->device()->devicePixelRatioF())
        render(painter);
    if (m_shadowed.isNull())
        return;
    painter->setWorldTransform(QTransform());
    painter->drawPixmap(m_at + QPointF(t.dx(), t.dy()), m_shadowed);
    painter->setWorldTransform(t);
}
