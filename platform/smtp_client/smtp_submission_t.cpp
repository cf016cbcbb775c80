#include "smtp_submission_t.h"

#include "smtp_error_t.h"
#include "smtp_reports_t.h"
#include "thread_inbox_t.h"

#include <QAbstractEventDispatcher>

#include <algorithm>
#include <deque>
#include <thread>

namespace {

const int report_type = qRegisterMetaType<smtp_delivery_report_t>("smtp_delivery_report_t");

// The handles expected on one thread. What no submission took by the time
// the thread ends never reached a client: finished so, since nothing else
// would finish it.
struct tickets_t {
    std::deque<std::shared_ptr<smtp_submission_t>> waiting;
    ~tickets_t();
};
thread_local tickets_t tickets;

}  // namespace

tickets_t::~tickets_t() {
    for (auto const& h : waiting) smtp_reports_t::abandon(h.get());
}

std::shared_ptr<smtp_submission_t> smtp_submission_t::create() {
    // Deleted by its own thread's loop: the last owner may be a worker
    // thread, or a slot of its own finished().
    // The thread is told by its id: asking Qt for the current thread on a
    // worker thread would make Qt adopt that thread (a QThread of its own,
    // never freed while the thread lives).
    return std::shared_ptr<smtp_submission_t>(new smtp_submission_t, [](smtp_submission_t* h) {
        if (std::this_thread::get_id() == h->owner_ && !QAbstractEventDispatcher::instance())
            delete h;  // no loop here to do it
        else
            h->deleteLater();
    });
}

smtp_submission_t::smtp_submission_t() : owner_(std::this_thread::get_id()), inbox_(new thread_inbox_t(this)) {
    (void)report_type;
}

smtp_submission_t::~smtp_submission_t() {
    // After the last report's writes (a worker's, under the lock) also for
    // the thread checker, which does not see the order Qt's event queue gives.
    std::lock_guard<std::mutex> lock(mutex_);
}

qint64 smtp_submission_t::number() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return number_;
}

qint64 smtp_submission_t::outboxId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outboxId_;
}

bool smtp_submission_t::isFinished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

smtp_delivery_report_t smtp_submission_t::report() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return report_;
}

void smtp_submission_t::expect(std::shared_ptr<smtp_submission_t> handle) {
    if (handle) tickets.waiting.push_back(std::move(handle));
}

bool smtp_submission_t::withdraw(smtp_submission_t const* handle) {
    auto& w = tickets.waiting;
    auto it = std::find_if(w.begin(), w.end(), [handle](auto const& h) { return h.get() == handle; });
    if (it == w.end()) return false;
    w.erase(it);
    return true;
}

int smtp_submission_t::expected() { return int(tickets.waiting.size()); }

std::shared_ptr<smtp_submission_t> smtp_submission_t::next(bool create) {
    auto& w = tickets.waiting;
    if (w.empty()) return create ? smtp_submission_t::create() : nullptr;
    std::shared_ptr<smtp_submission_t> h = std::move(w.front());
    w.pop_front();
    return h;
}

void smtp_submission_t::setNumber(qint64 number) {
    std::lock_guard<std::mutex> lock(mutex_);
    number_ = number;
}

void smtp_submission_t::commit(smtp_delivery_report_t const& report) {
    qint64 const id = report.outboxId;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_ || outboxId_ != 0) return;
        outboxId_ = id;
    }
    inbox_->post([this, id] { emit committed(id); });
}

bool smtp_submission_t::finish(smtp_delivery_report_t const& report, bool attempt) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) return false;
        finished_ = true;
        report_ = report;
        if (report.outboxId != 0) outboxId_ = report.outboxId;
        if (report.handOverNumber != 0) number_ = report.handOverNumber;
    }
    // Posted in this order from one thread: they arrive in this order.
    if (attempt) inbox_->post([this, report] { emit attempted(report); });
    inbox_->post([this, report] { emit finished(report); });
    return true;
}
