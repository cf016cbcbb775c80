#pragma once
// Private: the observers of one runtime's finished transfers and outbox
// reports, and its hand-over count (smtp_delivery_monitor_t is the public
// face of the default runtime's). Thread-safe; observers are called under
// the lock, one at a time, and must not add or remove observers.

#include "smtp_delivery_monitor_t.h"

#include <QtGlobal>

#include <atomic>
#include <map>
#include <mutex>

class delivery_observers_t {
public:
    int addObserver(smtp_delivery_monitor_t::observer_t observer);
    int addReportObserver(smtp_delivery_monitor_t::report_observer_t observer);
    int addAcceptObserver(smtp_delivery_monitor_t::report_observer_t observer);
    void remove(int id);  // of any kind
    void clear();

    void finished(bool ok, int errorValue, QString const& errorMessage);
    void reported(smtp_delivery_report_t const& report);
    void accepted(smtp_delivery_report_t const& report);

    qint64 handOvers() const { return handOvers_.load(); }
    qint64 nextHandOver() { return ++handOvers_; }

private:
    std::mutex mutex_;
    int nextId_ = 1;
    std::map<int, smtp_delivery_monitor_t::observer_t> finished_;
    std::map<int, smtp_delivery_monitor_t::report_observer_t> reported_;
    std::map<int, smtp_delivery_monitor_t::report_observer_t> accepted_;
    std::atomic<qint64> handOvers_{0};
};
