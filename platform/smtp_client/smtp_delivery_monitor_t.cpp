/*
 * Passes each call of the static monitor interface on to the delivery_observers_t reached through
 * the default runtime's core; no state is kept here. Clients and outbox workers report through it,
 * and hosts register through it, so both sides meet in that one object.
 */
#include "smtp_delivery_monitor_t.h"

#include "delivery_observers_t.h"
#include "smtp_runtime_core_t.h"
#include "smtp_runtime_t.h"

namespace {
// The default runtime's: it is never destroyed, so a worker thread may
// still report while the process exits.
delivery_observers_t& observers() { return smtp_runtime_t::instance().core()->observers(); }
}  // namespace

int smtp_delivery_monitor_t::addObserver(observer_t observer) { return observers().addObserver(std::move(observer)); }

void smtp_delivery_monitor_t::removeObserver(int id) { observers().remove(id); }

void smtp_delivery_monitor_t::finished(bool ok, int errorValue, QString const& errorMessage) {
    observers().finished(ok, errorValue, errorMessage);
}

int smtp_delivery_monitor_t::addReportObserver(report_observer_t observer) {
    return observers().addReportObserver(std::move(observer));
}

// The kind of observer is not passed on: all three remove functions end in the same remove(id), so
// the id alone has to name the observer.
void smtp_delivery_monitor_t::removeReportObserver(int id) { observers().remove(id); }

void smtp_delivery_monitor_t::reported(smtp_delivery_report_t const& report) { observers().reported(report); }

qint64 smtp_delivery_monitor_t::handOvers() { return observers().handOvers(); }

// Unlike handOvers() this changes the counter: each call uses up a number, so it belongs to
// exactly one hand-over.
qint64 smtp_delivery_monitor_t::nextHandOver() { return observers().nextHandOver(); }

int smtp_delivery_monitor_t::addAcceptObserver(report_observer_t observer) {
    return observers().addAcceptObserver(std::move(observer));
}

void smtp_delivery_monitor_t::removeAcceptObserver(int id) { observers().remove(id); }

void smtp_delivery_monitor_t::accepted(smtp_delivery_report_t const& report) { observers().accepted(report); }
