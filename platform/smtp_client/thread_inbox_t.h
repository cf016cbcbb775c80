#pragma once
// Private: runs calls from other threads on the thread of its object, in the
// order they were posted.
//
// Does what a queued functor call (QMetaObject::invokeMethod with a lambda)
// does, with the hand-over under a mutex of ours: a queued functor is
// ordered only by Qt's own lock inside the uninstrumented libQt5Core, so the
// thread checker sees the worker's writes of the call and the receiver's
// reads as a race. Calls still waiting when the object goes are dropped, as
// Qt drops a destroyed receiver's events.

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

class thread_inbox_t : public QObject {
public:
    explicit thread_inbox_t(QObject* parent = nullptr);
    // Any thread.
    void post(std::function<void()> call);

protected:
    bool event(QEvent* e) override;

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> calls_;
};
