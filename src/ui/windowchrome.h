#pragma once
#include <QObject>
#include <QPoint>

class QEvent;
class QWidget;

// What the frameless main window and the device cards share, installed on a
// window as an event filter (their base classes differ: QMainWindow, QDialog):
// - the rounded background "wd_Background", inset so that its drop shadow
//   shows, lying below the form (its look comes from the program's style
//   sheet);
// - dragging: a left-button press on a free spot of the window (or one a
//   child passed on) starts it, moves follow the cursor, release ends it;
// - minimising: a frameless window cannot be minimised on every platform, so
//   the frame comes back for it and goes again when the window is activated;
// - every drawing of the window is a whole one (see eventFilter).
// The window keeps its own handlers for everything else. GUI thread only.
class WindowChrome : public QObject
{
    Q_OBJECT
public:
    // Margin between the window's edge and its background, for the shadow.
    static constexpr int kBackgroundInset = 5;

    // Makes window frameless and translucent, gives it the program's icon
    // and background, and starts filtering its events. Call once the
    // window has its fixed size. The chrome is a child of the window.
    static WindowChrome *install(QWidget *window);

    QWidget *background() const { return m_background; }

    // The window's minimise button.
    void minimize();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit WindowChrome(QWidget *window);

    QWidget *m_window;
    QWidget *m_background = nullptr;
    bool m_dragging = false;
    QPoint m_drag_offset; // cursor minus window position at the press
};
