/*
 * Stateless relays from the code that runs a submission to its handle, its client and the
 * observers. The handle guards itself under its own lock and ignores a second finish, but the
 * client and the observers are still called then.
 */
#include "smtp_reports_t.h"

#include "delivery_observers_t.h"

#include "smtp_error_t.h"
#include "smtp_submission_t.h"

std::shared_ptr<smtp_submission_t> smtp_reports_t::handleFor(bool create) { return smtp_submission_t::next(create); }

void smtp_reports_t::numbered(smtp_submission_t* handle, qint64 number) {
    if (handle) handle->setNumber(number);
}

void smtp_reports_t::committed(
    delivery_observers_t& observers, smtp_submission_t* handle, smtp_delivery_report_t const& report) {
    if (handle) handle->commit(report);
    observers.accepted(report);
}

void smtp_reports_t::finished(delivery_observers_t& observers, smtp_submission_t* handle, smtp_outcome_t const& outcome,
    smtp_delivery_report_t const& report, client_t const& client, bool byOutbox) {
    // A stage of none means the network was not reached: the handle then emits finished() without
    // attempted() before it.
    if (handle) handle->finish(report, outcome.stage != smtp_stage_t::none);
    if (client) client(outcome);
    if (byOutbox) observers.reported(report);
    observers.finished(outcome.ok, outcome.value, outcome.message);
}

void smtp_reports_t::finishedNow(smtp_submission_t* handle, smtp_outcome_t const& outcome) {
    if (handle) handle->finish(reportOf(outcome), outcome.stage != smtp_stage_t::none);
}

void smtp_reports_t::retried(delivery_observers_t& observers, smtp_delivery_report_t const& report) {
    observers.reported(report);
}

// The refused recipients in outcome.rejected are not carried over; fields not set here keep the
// report's defaults.
smtp_delivery_report_t smtp_reports_t::reportOf(smtp_outcome_t const& outcome) {
    smtp_delivery_report_t r;
    r.ok = outcome.ok;
    r.errorValue = outcome.value;
    r.errorMessage = outcome.message;
    return r;
}

// Needs a non-null handle, unlike the calls above; the ticket queue meets this because expect()
// drops null handles.
void smtp_reports_t::abandon(smtp_submission_t* handle) {
    smtp_delivery_report_t r;
    r.errorValue = smtp_error_t::InternalError;
    r.errorMessage = QStringLiteral("not handed to an SMTP client");
    handle->finish(r, false);
}
