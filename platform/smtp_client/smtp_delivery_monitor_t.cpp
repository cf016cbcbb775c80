#include "smtp_delivery_monitor_t.h"

#include <atomic>
#include <map>
#include <mutex>

namespace {
// Never destroyed: a worker thread may still report while the process exits.
std::mutex observersMutex;
auto& observers = *new std::map<int, smtp_delivery_monitor_t::observer_t>();
int nextId = 1;
auto& reportObservers = *new std::map<int, smtp_delivery_monitor_t::report_observer_t>();
auto& acceptObservers = *new std::map<int, smtp_delivery_monitor_t::report_observer_t>();
std::atomic<qint64> handOverCount{0};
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

qint64 smtp_delivery_monitor_t::handOvers() { return handOverCount.load(); }

qint64 smtp_delivery_monitor_t::nextHandOver() { return ++handOverCount; }

int smtp_delivery_monitor_t::addAcceptObserver(report_observer_t observer) {
    std::lock_guard<std::mutex> lock(observersMutex);
    int const id = nextId++;
    acceptObservers.emplace(id, std::move(observer));
    return id;
}

void smtp_delivery_monitor_t::removeAcceptObserver(int id) {
    std::lock_guard<std::mutex> lock(observersMutex);
    acceptObservers.erase(id);
}

void smtp_delivery_monitor_t::accepted(smtp_delivery_report_t const& report) {
    std::lock_guard<std::mutex> lock(observersMutex);
    for (auto const& entry : acceptObservers) entry.second(report);
}
