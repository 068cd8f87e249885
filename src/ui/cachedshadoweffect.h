#pragma once
#include <QGraphicsDropShadowEffect>
#include <QPixmap>
#include <QPointF>

class QWidget;

// A drop shadow that renders once. QGraphicsDropShadowEffect re-renders its
// widget and blurs it whenever any part of it is painted, so a label that
// changes on top of a shadowed panel re-renders and re-blurs the whole panel.
// This effect keeps the picture (panel and shadow, drawn by a drop-shadow
// effect of the same settings) and paints it again until the panel's look
// changes: its size, style, palette, font or enabled state, or the screen's
// pixel ratio. For panels that draw nothing else (a styled background).
class CachedShadowEffect : public QGraphicsDropShadowEffect
{
    Q_OBJECT
public:
    explicit CachedShadowEffect(QWidget *panel);

    // How often the picture was rendered (for tests).
    int renders() const { return m_renders; }

protected:
    void draw(QPainter *painter) override;
    void sourceChanged(ChangeFlags flags) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void render(QPainter *painter);

    QPixmap m_shadowed;        // panel and shadow, at the device's pixel ratio
    QPointF m_at;              // where m_shadowed goes (logical), from the painter's world origin
    qreal m_pixel_ratio = 0;   // of the device m_shadowed was made for
    bool m_stale = true;
    int m_renders = 0;
};
