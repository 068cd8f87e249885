#include "ui/windowchrome.h"

#include <QColor>
#include <QEvent>
#include <QMouseEvent>
#include <QWidget>

#include "ui/cachedshadoweffect.h"
#include "ui/uipixmap.h"
#include "ui/uistyle.h"

namespace {
constexpr int kShadowBlurRadius = 10;
const char kShadowColour[] = "#444444";
} // namespace

WindowChrome::WindowChrome(QWidget *window) : QObject(window), m_window(window) {}

WindowChrome *WindowChrome::install(QWidget *window)
{
    ui_style_apply();
    auto *chrome = new WindowChrome(window);
    window->setWindowFlags(window->windowFlags() | Qt::FramelessWindowHint);
    window->setAttribute(Qt::WA_TranslucentBackground);
    window->setWindowIcon(ui_icon(QStringLiteral("AppIcon.png")));

    QWidget *background = new QWidget(window);
    background->setObjectName(QStringLiteral("wd_Background"));
    background->setAutoFillBackground(true);
    background->setGeometry(
        window->rect().adjusted(kBackgroundInset, kBackgroundInset, -kBackgroundInset, -kBackgroundInset));
    background->lower();
    auto *shadow = new CachedShadowEffect(background);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(QLatin1String(kShadowColour)));
    shadow->setBlurRadius(kShadowBlurRadius);
    background->setGraphicsEffect(shadow);
    chrome->m_background = background;

    window->installEventFilter(chrome);
    return chrome;
}

void WindowChrome::minimize()
{
    m_window->setWindowFlags(m_window->windowFlags() & ~Qt::FramelessWindowHint);
    m_window->showMinimized();
}

bool WindowChrome::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window)
        return false;
    switch (event->type()) {
    case QEvent::UpdateRequest:
        // Drawn whole, always. Qt draws the background's shadow effect over
        // the bounding rectangle of what is dirty, but the widgets above it
        // only where they are dirty: two places dirty at once (the keyboard
        // moving between two buttons, the progress bar and the stage line)
        // would leave the panel over the labels between them. The cached
        // panel makes a whole drawing cheap.
        m_window->update();
        return false;
    case QEvent::WindowActivate:
        // Back from the task bar: frameless again. Only when the frame is
        // on, since changing the flags re-shows the window and activates it
        // again. The window still gets the event.
        if (!(m_window->windowFlags() & Qt::FramelessWindowHint)) {
            m_window->setWindowFlags(m_window->windowFlags() | Qt::FramelessWindowHint);
            m_window->show();
        }
        return false;
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        m_dragging = true;
        m_drag_offset = mouse->globalPos() - m_window->pos();
        mouse->accept();
        return true;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!m_dragging || !(mouse->buttons() & Qt::LeftButton))
            return false;
        m_window->move(mouse->globalPos() - m_drag_offset);
        mouse->accept();
        return true;
    }
    case QEvent::MouseButtonRelease:
        m_dragging = false;
        return false;
    default:
        return false;
    }
}
