/*
 * Keeps three id-keyed maps of callbacks and passes each result to the callbacks of the matching
 * map. One mutex guards the maps and the id counter.
 */
#include "delivery_observers_t.h"

int delivery_observers_t::addObserver(smtp_delivery_monitor_t::observer_t observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The three kinds share this counter, so an id is unique across the maps: one observer of each
    // kind on a new object gets 1, 2, 3.
    int const id = nextId_++;
    finished_.emplace(id, std::move(observer));
    return id;
}

int delivery_observers_t::addReportObserver(smtp_delivery_monitor_t::report_observer_t observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    int const id = nextId_++;
    reported_.emplace(id, std::move(observer));
    return id;
}

int delivery_observers_t::addAcceptObserver(smtp_delivery_monitor_t::report_observer_t observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    int const id = nextId_++;
    accepted_.emplace(id, std::move(observer));
    return id;
}

void delivery_observers_t::remove(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // At most one map holds the id; erasing an absent key does nothing.
    finished_.erase(id);
    reported_.erase(id);
    accepted_.erase(id);
}

void delivery_observers_t::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // nextId_ keeps counting, so an id from before cannot remove a later observer.
    finished_.clear();
    reported_.clear();
    accepted_.clear();
}

void delivery_observers_t::finished(bool ok, int errorValue, QString const& errorMessage) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ascending ids, hence in the order of registration.
    for (auto const& entry : finished_) entry.second(ok, errorValue, errorMessage);
}

void delivery_observers_t::reported(smtp_delivery_report_t const& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto const& entry : reported_) entry.second(report);
}

void delivery_observers_t::accepted(smtp_delivery_report_t const& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto const& entry : accepted_) entry.second(report);
}
