#pragma once
#include <QMetaObject>
#include <QObject>
#include <mutex>
#include <utility>

namespace transport {

// Mutex of the hand-over in queued_call (one for the whole program; it is
// held only while a call is posted or picked up).
std::mutex &queued_call_handoff();

// Runs fn later on obj's thread, behind what is already queued there. Qt's
// event queue orders the post before the call, but through locks of its own
// that the thread checker cannot see; taking one mutex of ours around the
// post and again before the call makes the closure's hand-over visible too.
template <typename F>
void queued_call(QObject *obj, F &&fn)
{
    std::lock_guard<std::mutex> lock(queued_call_handoff());
    QMetaObject::invokeMethod(
        obj,
        [call = std::forward<F>(fn)]() mutable {
            { std::lock_guard<std::mutex> picked(queued_call_handoff()); }
            call();
        },
        Qt::QueuedConnection);
}

} // namespace transport
