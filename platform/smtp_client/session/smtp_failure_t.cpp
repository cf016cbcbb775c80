/*
 * Turns a refusing reply into a failure record: the stage selects the wording and the temporary
 * flag selects one of two error values.
 */
#include "smtp_failure_t.h"

#include "smtp_error_t.h"
#include "smtp_reply_t.h"

using E = smtp_error_t;

smtp_failure_t smtp_failure_t::ofReply(smtp_stage_t stage, int code, QString const& text, bool temporary) {
    switch (stage) {
    case smtp_stage_t::auth:
        return temporary ? smtp_failure_t{E::TemporaryFailure, stage, code, {},
                               QStringLiteral("temporary failure of the login")}
                         : smtp_failure_t{E::LoginDenied, stage, code, {}, QStringLiteral("login denied")};
    case smtp_stage_t::rcpt:
        return temporary ? smtp_failure_t{E::TemporaryFailure, stage, code, text,
                               QStringLiteral("temporary failure of every recipient")}
                         : smtp_failure_t{E::AllRecipientsRejected, stage, code, text,
                               QStringLiteral("the server refused every recipient")};
    default: break;
    }
    // Whatever is not temporary counts as permanent, even an unexpected positive reply: a 250
    // where a 354 was awaited gives PermanentFailure.
    return temporary ? smtp_failure_t{E::TemporaryFailure, stage, code, text, QStringLiteral("temporary failure")}
                     : smtp_failure_t{E::PermanentFailure, stage, code, text, QStringLiteral("permanent failure")};
}

// Judges by this one reply. For several refused recipients the caller needs the other overload,
// since one 5xx among 4xx replies makes the whole refusal permanent.
smtp_failure_t smtp_failure_t::ofReply(smtp_stage_t stage, smtp_reply_t const& reply) {
    return ofReply(stage, reply.code(), reply.text(), reply.kind() == 4);
}
