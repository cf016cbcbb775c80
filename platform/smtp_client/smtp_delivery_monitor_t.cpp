/*
 * Keeps two process-wide maps of callbacks, one for outcomes and one for reports, behind a single
 * mutex, with ids from one shared counter. finished() and reported() call their observers in id
 * order while holding that mutex. A remove therefore waits for a running round of calls, and its
 * observer is not called after it returns. An observer that adds or removes would lock the
 * non-recursive mutex twice.
 */
#include "smtp_delivery_monitor_t.h"

#include <map>
#include <mutex>

namespace {
std::mutex observersMutex;
std::map<int, smtp_delivery_monitor_t::observer_t> observers;
// Shared by both maps, so an id names an observer in one of them only; erasing it from the other
// does nothing.
int nextId = 1;
std::map<int, smtp_delivery_monitor_t::report_observer_t> reportObservers;
} // namespace

int smtp_delivery_monitor_t::addObserver(observer_t observer) {
    std::lock_guard<std::mutex> lock(observersMutex);
    int const id = nextId++;
    observers.emplace(id, std::move(observer));
    return id;
}

void smtp_delivery_monitor_t::removeObserver(int id) {
    std::lock_guard<std::mutex> lock(observersMutex);
    observers.erase(id);
}

void smtp_delivery_monitor_t::finished(bool ok, int errorValue, QString const& errorMessage) {
    std::lock_guard<std::mutex> lock(observersMutex);
    for (auto const& entry : observers) entry.second(ok, errorValue, errorMessage);
}

int smtp_delivery_monitor_t::addReportObserver(report_observer_t observer) {
    std::lock_guard<std::mutex> lock(observersMutex);
    int const id = nextId++;
    reportObservers.emplace(id, std::move(observer));
    return id;
}

void smtp_delivery_monitor_t::removeReportObserver(int id) {
    std::lock_guard<std::mutex> lock(observersMutex);
    reportObservers.erase(id);
}

void smtp_delivery_monitor_t::reported(smtp_delivery_report_t const& report) {
    std::lock_guard<std::mutex> lock(observersMutex);
    for (auto const& entry : reportObservers) entry.second(report);
}
