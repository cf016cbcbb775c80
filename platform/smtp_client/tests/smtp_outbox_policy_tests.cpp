// What the outbox does after an attempt, from synthetic outcomes: the
// decision is a pure function of the outcome's fields.

#include "smtp_outbox_policy_t.h"

#include "smtp_error_t.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>

namespace {

using E = smtp_error_t;
using next_t = smtp_outbox_policy_t::next_t;

// Times and spans are in milliseconds. The first wait is 30 s, the longest 15 minutes and the
// lifetime one day; the present is an arbitrary fixed point, as decide() is handed the time.
constexpr qint64 kNow = 1000000000;
constexpr qint64 kFirst = 30000;
constexpr qint64 kMax = 900000;
constexpr qint64 kLife = 86400000;

// The letter at position i of a state string belongs to the address at position i. With three
// addresses, such a string may have at most three letters.
const char* const kAddresses[] = {"a@example.org", "b@example.org", "c@example.org"};

// An outcome as a transfer reports it: the stage and deciding reply, the
// data accepted; withRcpt adds one RCPT code per envelope recipient (the
// pending ones, in order).
smtp_outcome_t outcome(int value, smtp_stage_t stage, int code, bool accepted = false) {
    smtp_outcome_t o;
    o.value = value;
    // Follows the accepted data and not the error value, so an outcome with SomeRecipientsRejected
    // is ok as well when the server took the message for the others.
    o.ok = accepted;
    o.stage = stage;
    o.replyCode = code;
    // Code 0 means that no reply decided the outcome, as with a failed connection, and leaves the
    // reply text empty.
    o.reply = code ? QStringLiteral("%1 Test failure").arg(code) : QString();
    o.message = value ? QStringLiteral("failure %1").arg(value) : QString();
    o.dataAccepted = accepted;
    return o;
}

smtp_outcome_t withRcpt(smtp_outcome_t o, char const* before, std::initializer_list<int> codes) {
    int i = 0;
    auto it = codes.begin();
    for (char const* b = before; *b; ++b, ++i) {
        if (*b != 'p') continue;
        if (it == codes.end()) break;
        o.recipients.push_back({QString::fromLatin1(kAddresses[i]), *it, QStringLiteral("%1 reply").arg(*it)});
        ++it;
    }
    return o;
}

// One attempt and what must follow from it. The strings before and after have one letter per
// recipient in the same order, so "ppp" and "dpd" mean that the second one is still waiting.
struct policy_row_t {
    char const* name;
    smtp_outcome_t outcome;
    char const* before;  // recipient states before: p pending, d delivered, f failed
    next_t next;
    // Can differ from the step taken: when the last pending recipient fails but another was
    // delivered earlier, the step is failed and the notification still counts as delivered.
    char const* state;  // the notification's state after
    char const* after;  // recipient states after
    // An exact time, for instance kNow + 240000 after the fourth attempt: the first wait of 30000
    // doubled three times.
    qint64 nextMs;      // expected next attempt (jitter 0), 0: none
    int attempts = 1;
    // The planned attempt may not lie beyond this. With the end at kNow + 1000, the usual 30 s
    // wait is cut to 1000 ms, and with the end at kNow or before it there is no further attempt.
    qint64 expiresMs = kNow + kLife;
};

void PrintTo(policy_row_t const& r, std::ostream* os) { *os << r.name; }

// The way back from a state to its letter; whatever is neither pending nor delivered becomes f.
char letter(smtp_recipient_state_t state) {
    return state == smtp_recipient_state_t::pending ? 'p' : state == smtp_recipient_state_t::delivered ? 'd' : 'f';
}

class smtp_outbox_policy : public ::testing::TestWithParam<policy_row_t> {};

// Builds the input from the row, decides once and compares each part of the decision. No server or
// file takes part.
TEST_P(smtp_outbox_policy, decides_from_the_outcome) {
    policy_row_t const& r = GetParam();
    smtp_outbox_policy_t::input_t in;
    in.outcome = r.outcome;
    // Reads the same letters and addresses as withRcpt(), which is what makes the reply codes
    // match the recipients here.
    for (int i = 0; r.before[i]; ++i)
        in.recipients.push_back({QString::fromLatin1(kAddresses[i]),
            r.before[i] == 'p'   ? smtp_recipient_state_t::pending
            : r.before[i] == 'd' ? smtp_recipient_state_t::delivered
                                 : smtp_recipient_state_t::failed,
            0, QString(), i});
    // Taken from the states before the attempt, because the codes in the outcome belong to the
    // recipients that were pending then.
    in.envelope = smtp_outbox_policy_t::envelopeOf(in.recipients);
    in.attempts = r.attempts;
    in.nowMs = kNow;
    in.expiresMs = r.expiresMs;
    in.retryFirstMs = kFirst;
    in.retryMaxMs = kMax;
    // Without jitter the wait is a fixed number, and the rows can name the exact next attempt.
    in.jitter = 0;
    smtp_outbox_policy_t::decision_t const d = smtp_outbox_policy_t::decide(in);
    EXPECT_EQ(int(d.next), int(r.next));
    EXPECT_EQ(smtp_outbox_state_t::text(d.state).toStdString(), r.state);
    // Collects the states in the order of the decision's recipients, so a swapped order fails as
    // well as a wrong state.
    std::string after;
    for (auto const& rc : d.recipients) after += letter(rc.state);
    EXPECT_EQ(after, r.after);
    EXPECT_EQ(d.nextMs, r.nextMs);
    // A retry, a hold and a failure each have to say why; a delivery need not.
    if (r.next != next_t::delivered) {
        EXPECT_FALSE(d.reason.isEmpty());
    }
}

using S = smtp_stage_t;

// Rows that look alike end differently, and the differences are the rule. A 454 at login is
// retried even when the error says LoginDenied, while a 535 is held. A permanent reply to the
// greeting, EHLO or login holds the entry with its recipients still pending, while one to MAIL,
// DATA or the message fails them. With 451 and 550 at RCPT, the first recipient waits for a retry
// and the second is failed, though the error says that all were rejected.
INSTANTIATE_TEST_SUITE_P(table, smtp_outbox_policy,
    ::testing::Values(
        // Per recipient.
        policy_row_t{"all_accepted", withRcpt(outcome(0, S::quit, 221, true), "ppp", {250, 250, 250}), "ppp",
            next_t::delivered, "delivered", "ddd", 0},
        policy_row_t{"one_of_three_451",
            withRcpt(outcome(E::SomeRecipientsRejected, S::quit, 221, true), "ppp", {250, 451, 250}), "ppp",
            next_t::retry, "pending", "dpd", kNow + kFirst},
        policy_row_t{"one_of_two_550_the_other_goes_on",
            withRcpt(outcome(E::SomeRecipientsRejected, S::quit, 221, true), "pp", {550, 250}), "pp", next_t::delivered,
            "delivered", "fd", 0},
        policy_row_t{"retry_reaches_only_the_pending_one", withRcpt(outcome(0, S::quit, 221, true), "dpd", {250}),
            "dpd", next_t::delivered, "delivered", "ddd", 0},
        policy_row_t{"every_recipient_550", withRcpt(outcome(E::AllRecipientsRejected, S::rcpt, 550), "pp", {550, 550}),
            "pp", next_t::failed, "failed", "ff", 0},
        policy_row_t{"every_recipient_451", withRcpt(outcome(E::TemporaryFailure, S::rcpt, 451), "pp", {451, 451}),
            "pp", next_t::retry, "pending", "pp", kNow + kFirst},
        policy_row_t{"every_recipient_refused_one_for_now",
            withRcpt(outcome(E::AllRecipientsRejected, S::rcpt, 550), "pp", {451, 550}), "pp", next_t::retry, "pending",
            "pf", kNow + kFirst},
        // The connection.
        policy_row_t{"connect_failed", outcome(E::ConnectFailed, S::connect, 0), "pp", next_t::retry, "pending", "pp",
            kNow + kFirst},
        policy_row_t{"name_lookup_failed", outcome(E::NameLookupFailed, S::connect, 0), "p", next_t::retry, "pending",
            "p", kNow + kFirst},
        policy_row_t{"time_out", outcome(E::Timeout, S::data, 0), "p", next_t::retry, "pending", "p", kNow + kFirst},
        policy_row_t{"dropped_in_the_data", withRcpt(outcome(E::ConnectionDropped, S::message, 0), "p", {250}), "p",
            next_t::retry, "pending", "p", kNow + kFirst},
        policy_row_t{"tls_handshake_failed", outcome(E::TlsHandshakeFailed, S::tls, 0), "p", next_t::retry, "pending",
            "p", kNow + kFirst},
        policy_row_t{"greeting_421", outcome(E::TemporaryFailure, S::greeting, 421), "p", next_t::retry, "pending", "p",
            kNow + kFirst},
        policy_row_t{"greeting_421_seen_as_dropped", outcome(E::ConnectionDropped, S::greeting, 421), "p",
            next_t::retry, "pending", "p", kNow + kFirst},
        policy_row_t{"auth_454_reported_as_login_denied", outcome(E::LoginDenied, S::auth, 454), "p", next_t::retry,
            "pending", "p", kNow + kFirst},
        policy_row_t{
            "auth_454", outcome(E::TemporaryFailure, S::auth, 454), "p", next_t::retry, "pending", "p", kNow + kFirst},
        policy_row_t{"starttls_454", outcome(E::StartTlsNotOffered, S::starttls, 454), "p", next_t::retry, "pending",
            "p", kNow + kFirst},
        policy_row_t{
            "mail_451", outcome(E::TemporaryFailure, S::mail, 451), "p", next_t::retry, "pending", "p", kNow + kFirst},
        policy_row_t{"data_452", withRcpt(outcome(E::TemporaryFailure, S::data, 452), "pp", {250, 250}), "pp",
            next_t::retry, "pending", "pp", kNow + kFirst},
        policy_row_t{"after_data_451", withRcpt(outcome(E::TemporaryFailure, S::message, 451), "p", {250}), "p",
            next_t::retry, "pending", "p", kNow + kFirst},
        policy_row_t{"token_endpoint_failed", outcome(E::OAuthTokenFailed, S::none, 0), "p", next_t::retry, "pending",
            "p", kNow + kFirst},
        // Held: new settings only.
        policy_row_t{"login_denied_535", outcome(E::LoginDenied, S::auth, 535), "pp", next_t::held, "held", "pp", 0},
        policy_row_t{"auth_534", outcome(E::PermanentFailure, S::auth, 534), "p", next_t::held, "held", "p", 0},
        policy_row_t{"greeting_554", outcome(E::PermanentFailure, S::greeting, 554), "p", next_t::held, "held", "p", 0},
        policy_row_t{"ehlo_550", outcome(E::PermanentFailure, S::ehlo, 550), "p", next_t::held, "held", "p", 0},
        policy_row_t{
            "certificate_rejected", outcome(E::CertificateRejected, S::tls, 0), "p", next_t::held, "held", "p", 0},
        policy_row_t{"ca_file_missing", outcome(E::CaFileMissing, S::none, 0), "p", next_t::held, "held", "p", 0},
        policy_row_t{"starttls_not_offered", outcome(E::StartTlsNotOffered, S::starttls, 502), "p", next_t::held,
            "held", "p", 0},
        policy_row_t{"mechanism_unavailable", outcome(E::AuthMechanismUnavailable, S::auth, 0), "p", next_t::held,
            "held", "p", 0},
        policy_row_t{"password_without_tls", outcome(E::PlaintextPasswordRefused, S::none, 0), "p", next_t::held,
            "held", "p", 0},
        policy_row_t{"no_sender", outcome(E::MissingSender, S::none, 0), "p", next_t::held, "held", "p", 0},
        policy_row_t{
            "oauth_login_required", outcome(E::OAuthLoginRequired, S::none, 0), "p", next_t::held, "held", "p", 0},
        // Failed for good.
        policy_row_t{"mail_550", outcome(E::PermanentFailure, S::mail, 550), "pp", next_t::failed, "failed", "ff", 0},
        policy_row_t{"data_554", withRcpt(outcome(E::PermanentFailure, S::data, 554), "p", {250}), "p", next_t::failed,
            "failed", "f", 0},
        policy_row_t{"after_data_554", withRcpt(outcome(E::PermanentFailure, S::message, 554), "p", {250}), "p",
            next_t::failed, "failed", "f", 0},
        policy_row_t{"failed_after_others_were_delivered",
            withRcpt(outcome(E::PermanentFailure, S::mail, 550), "dp", {}), "dp", next_t::failed, "delivered", "df", 0},
        // The schedule and the lifetime.
        policy_row_t{"fourth_attempt_waits_eight_times_the_first", outcome(E::ConnectFailed, S::connect, 0), "p",
            next_t::retry, "pending", "p", kNow + 8 * kFirst, 4},
        policy_row_t{"retries_never_wait_more_than_the_maximum", outcome(E::ConnectFailed, S::connect, 0), "p",
            next_t::retry, "pending", "p", kNow + kMax, 12},
        policy_row_t{"last_attempt_at_the_end_of_the_lifetime", outcome(E::ConnectFailed, S::connect, 0), "p",
            next_t::retry, "pending", "p", kNow + 1000, 1, kNow + 1000},
        policy_row_t{"lifetime_ended", outcome(E::ConnectFailed, S::connect, 0), "pd", next_t::failed, "delivered",
            "fd", 0, 9, kNow},
        policy_row_t{"lifetime_ended_for_everyone", withRcpt(outcome(E::TemporaryFailure, S::rcpt, 451), "p", {451}),
            "p", next_t::failed, "failed", "f", 0, 9, kNow - 1}),
    [](::testing::TestParamInfo<policy_row_t> const& i) { return std::string(i.param.name); });

// Doubling with +-20 % jitter, capped.
struct delay_row_t {
    // Attempts made so far, counting from 1: the first wait is the base itself, and each further
    // attempt doubles it.
    int attempts;
    // From -1 to 1, scaled to a fifth of the wait: -1 turns 30000 into 24000 and 1 turns it into
    // 36000.
    double jitter;
    // For attempt 3 and jitter 0.5, 30000 is doubled twice to 120000 and raised by a tenth to
    // 132000.
    qint64 expected;
};

void PrintTo(delay_row_t const& r, std::ostream* os) { *os << r.attempts << " " << r.jitter; }

class smtp_outbox_delay : public ::testing::TestWithParam<delay_row_t> {};

// The rows for attempt 6 pin the order of the steps. 30000 doubled five times is 960000, cut to
// 900000. Jitter -1 then gives 720000, not the 768000 that jitter before the cut would give.
// Jitter 1 would go over the maximum again and is cut back to 900000. Attempt 40 shows that a long
// run of doublings still ends at the maximum.
TEST_P(smtp_outbox_delay, doubles_with_jitter_up_to_the_maximum) {
    delay_row_t const& r = GetParam();
    EXPECT_EQ(smtp_outbox_policy_t::retryDelayMs(r.attempts, kFirst, kMax, r.jitter), r.expected);
}

INSTANTIATE_TEST_SUITE_P(table, smtp_outbox_delay,
    ::testing::Values(delay_row_t{1, 0, 30000}, delay_row_t{1, -1, 24000}, delay_row_t{1, 1, 36000},
        delay_row_t{2, 0, 60000}, delay_row_t{3, 0.5, 132000}, delay_row_t{5, 0, 480000}, delay_row_t{6, 0, 900000},
        delay_row_t{6, 1, 900000}, delay_row_t{6, -1, 720000}, delay_row_t{40, 0, 900000}),
    [](::testing::TestParamInfo<delay_row_t> const& i) {
        // Test names may hold letters, digits and underscores, so the jitter is written as a
        // percentage shifted by 100: -1 becomes 0, 0.5 becomes 150 and 1 becomes 200. Rounding
        // keeps a fraction that is not exact in binary from losing one.
        return "attempt_" + std::to_string(i.param.attempts) + "_jitter_" +
               std::to_string(int(std::lround(i.param.jitter * 100)) + 100);
    });

}  // namespace
