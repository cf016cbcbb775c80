#include "thread_inbox_t.h"

#include <QCoreApplication>
#include <QEvent>

namespace {
QEvent::Type const kDrain = static_cast<QEvent::Type>(QEvent::registerEventType());
}

thread_inbox_t::thread_inbox_t(QObject* parent) : QObject(parent) {}

void thread_inbox_t::post(std::function<void()> call) {
    // The event is made before the mutex is released, so the receiver, which
    // looks at it only under the mutex, is ordered after its making.
    QEvent* e = new QEvent(kDrain);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    QCoreApplication::postEvent(this, e);
}

bool thread_inbox_t::event(QEvent* e) {
    bool ours;
    std::function<void()> call;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ours = e->type() == kDrain;
        // One event a call: run the one this event stands for.
        if (ours && !calls_.empty()) {
            call = std::move(calls_.front());
            calls_.pop_front();
        }
    }
    if (!ours) return QObject::event(e);
    if (call) call();
    return true;
}
