#pragma once
// Private: why a step of a session failed, with the evidence for the
// outcome (smtp_outcome_t): the error value, the stage, the reply that
// decided it and what went wrong, for the error text.
//
// A refusal (a 4xx or 5xx reply, or any reply other than the one a step
// waits for) maps to a failure in one place, ofReply():
//   stage auth: 4xx TemporaryFailure "temporary failure of the login",
//     otherwise LoginDenied "login denied"; the reply text is dropped
//     (AUTH replies may quote what was sent);
//   stage rcpt (every recipient refused): 4xx only TemporaryFailure
//     "temporary failure of every recipient", otherwise
//     AllRecipientsRejected "the server refused every recipient";
//   every other stage: 4xx TemporaryFailure "temporary failure", otherwise
//     PermanentFailure "permanent failure".

#include "smtp_outcome_t.h"

#include <QString>

class smtp_reply_t;

struct smtp_failure_t {
    int value = 0;  // smtp_client_t::SmtpError
    smtp_stage_t stage = smtp_stage_t::none;
    int code = 0;   // the reply that decided it; 0: none
    QString reply;  // its text, masked; empty for AUTH
    QString what;   // what went wrong, for the error text

    // The refusal `code` (with its text) at `stage`; temporary: a 4xx
    // (for RCPT: every refusal was a 4xx).
    static smtp_failure_t ofReply(smtp_stage_t stage, int code, QString const& text, bool temporary);
    static smtp_failure_t ofReply(smtp_stage_t stage, smtp_reply_t const& reply);
};
