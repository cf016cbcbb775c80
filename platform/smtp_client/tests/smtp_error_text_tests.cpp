// The error texts of a transfer, word for word: hosts and operators match
// them, so the layout around the server's reply ("... at host:port (TCP,
// stage MAIL FROM): server replied "...""), the user named by a failed
// login and the list of refused recipients must never drift. First the
// renderer on its own, then a few of them end to end against the loopback
// receiver.

#include "smtp_error_t.h"
#include "smtp_error_text_t.h"
#include "smtp_peer_t.h"
#include "smtp_setting_text_t.h"
#include "smtp_transfer_t.h"

#include <gtest/gtest.h>

#include <string>

using E = smtp_error_t;
using S = smtp_stage_t;

namespace {

smtp_error_text_t::place_t place(
    const char* host = "smtp.example.org", int port = 587, const char* connection = "STARTTLS") {
    return {QStringLiteral("u@example.org"), QString::fromLatin1(host), port, QString::fromLatin1(connection)};
}

}  // namespace

// One case for the renderer: the three arguments of failed() and the text it must return. Rows are
// filled by position, so a field added or moved here shifts the initialisers in the table below.
struct failure_text_row_t {
    // Becomes the last part of the gtest name, so it must be unique within the table and hold only
    // letters, digits and underscores.
    const char* name;
    smtp_error_text_t::place_t place;
    // Filled as error, stage, reply code, reply text, summary. Code 0 with empty text stands for
    // no reply from the server. Code 421 with empty text is still a reply and renders as server
    // replied "421".
    smtp_error_text_t::failure_t failure;
    QStringList refused;
    const char* expected;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the row
// type. Without it, gtest would dump the raw bytes of the row, pointers included, instead of its
// name.
void PrintTo(failure_text_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_failure_text : public ::testing::TestWithParam<failure_text_row_t> {};

TEST_P(smtp_failure_text, is_word_for_word) {
    failure_text_row_t const& r = GetParam();
    // Both sides are std::string so that a mismatch is printed as readable text.
    EXPECT_EQ(smtp_error_text_t::failed(r.place, r.failure, r.refused).toStdString(), std::string(r.expected));
}

// The layout depends on error and stage together, not on the error alone. TemporaryFailure keeps
// its summary at the greeting, but at AUTH the text is built around the user, so the summary
// "whatever" in login_later must not appear. Code 0 does not settle the ending either: timeouts
// and a dropped connection end in "no reply from the server", a failed TLS handshake and a missing
// mechanism stop after the stage, and the bare rows lose even the host.
INSTANTIATE_TEST_SUITE_P(table, smtp_failure_text,
    ::testing::Values(
        failure_text_row_t{"mail_refused", place(),
            {E::PermanentFailure, S::mail, 550, "550 5.7.1 no", "permanent failure"}, {},
            "permanent failure at smtp.example.org:587 (STARTTLS, stage MAIL FROM): server replied \"550 5.7.1 "
            "no\""},
        failure_text_row_t{"code_without_text", place(),
            {E::TemporaryFailure, S::greeting, 421, "", "temporary failure"}, {},
            "temporary failure at smtp.example.org:587 (STARTTLS, stage greeting): server replied \"421\""},
        // A login names the user and the code, never the server's text.
        failure_text_row_t{"login_denied", place(), {E::LoginDenied, S::auth, 535, "535 secret-ish", "login denied"},
            {},
            "login denied for user \"u@example.org\" at smtp.example.org:587 (STARTTLS, stage AUTH): server "
            "replied 535"},
        failure_text_row_t{"login_later", place(), {E::TemporaryFailure, S::auth, 454, "454 x", "whatever"}, {},
            "temporary failure of the login for user \"u@example.org\" at smtp.example.org:587 (STARTTLS, "
            "stage AUTH): server replied 454"},
        failure_text_row_t{"no_mechanism", place(),
            {E::AuthMechanismUnavailable, S::auth, 0, "",
                "the server does not offer authentication method "
                "PLAIN (offers LOGIN)"},
            {},
            "the server does not offer authentication method PLAIN (offers LOGIN) at smtp.example.org:587 "
            "(STARTTLS, stage AUTH)"},
        failure_text_row_t{"every_recipient", place("192.0.2.1", 25, "TCP"),
            {E::AllRecipientsRejected, S::rcpt, 550, "550 b", "the server refused every recipient"},
            {"a@example.org (550 a)", "b@example.org (550 b)"},
            "the server refused every recipient: a@example.org (550 a), b@example.org (550 b) at "
            "192.0.2.1:25 (TCP, stage RCPT TO): server replied \"550 b\""},
        failure_text_row_t{"every_recipient_later", place("192.0.2.1", 25, "TCP"),
            {E::TemporaryFailure, S::rcpt, 451, "451 a", "temporary failure of every recipient"},
            {"a@example.org (451 a)"},
            "temporary failure of every recipient: a@example.org (451 a) at 192.0.2.1:25 (TCP, stage RCPT "
            "TO): server replied \"451 a\""},
        failure_text_row_t{"ipv6_in_brackets", place("2001:db8::1", 465, "SSL"),
            {E::Timeout, S::greeting, 0, "", "time limit reached (greeting)"}, {},
            "time limit reached (greeting) at [2001:db8::1]:465 (SSL, stage greeting): no reply from the "
            "server"},
        failure_text_row_t{"dropped", place(), {E::ConnectionDropped, S::message, 0, "", "connection lost (x)"}, {},
            "connection lost (x) at smtp.example.org:587 (STARTTLS, stage message data): no reply from the "
            "server"},
        failure_text_row_t{"connect_timeout", place(), {E::Timeout, S::connect, 0, "", "time limit reached (connect)"},
            {},
            "time limit reached (connect) at smtp.example.org:587 (STARTTLS, stage connect): no reply from "
            "the server"},
        failure_text_row_t{"tls_no_reply_words", place(),
            {E::TlsHandshakeFailed, S::tls, 0, "", "TLS handshake failed (x)"}, {},
            "TLS handshake failed (x) at smtp.example.org:587 (STARTTLS, stage TLS handshake)"},
        // Failures before a server could answer, and those of the CA file or
        // the token endpoint, are their own text.
        failure_text_row_t{"connect_bare", place(), {E::ConnectFailed, S::connect, 0, "", "no address accepted"}, {},
            "no address accepted"},
        failure_text_row_t{"ca_bare", place(), {E::CaFileMissing, S::tls, 0, "", "CA file gone"}, {}, "CA file gone"},
        failure_text_row_t{
            "oauth_login_bare", place(), {E::OAuthLoginRequired, S::auth, 0, "", "log in again"}, {}, "log in again"},
        failure_text_row_t{
            "oauth_token_bare", place(), {E::OAuthTokenFailed, S::auth, 0, "", "no token"}, {}, "no token"},
        failure_text_row_t{"settings_bare", place(), {E::InvalidSettings, S::none, 0, "", "bad"}, {}, "bad"}),
    [](::testing::TestParamInfo<failure_text_row_t> const& i) { return std::string(i.param.name); });

TEST(smtp_error_text, some_refused_counts_and_lists_them) {
    // The first number is the length of the list, the second is the total passed in: one entry and
    // 3 give "1 of 3". refusedRecipient supplies the "address (reply)" form of the entry.
    EXPECT_EQ(smtp_error_text_t::someRefused(
                  {smtp_error_text_t::refusedRecipient(QStringLiteral("a@example.org"), QStringLiteral("550 no"))}, 3)
                  .toStdString(),
        "sent, but the server refused 1 of 3 recipients: a@example.org (550 no)");
}

// --- end to end -------------------------------------------------------------------------------

struct wire_text_row_t {
    const char* name;
    QStringList peerArgs;
    QStringList recipients;
    // Checked apart from value, because a partial success sets both: some_recipients expects true
    // together with SomeRecipientsRejected.
    bool ok;
    int value;
    const char* expected;  // %1: the receiver's port
};

void PrintTo(wire_text_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_failure_text_on_the_wire : public ::testing::TestWithParam<wire_text_row_t> {};

TEST_P(smtp_failure_text_on_the_wire, is_word_for_word) {
    wire_text_row_t const& r = GetParam();
    smtp_peer_t peer(r.peerArgs);
    // Stops the row here, since the port read below is of use only with a running receiver.
    ASSERT_TRUE(peer.started());
    smtp_settings_t s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = peer.port();
    // This name comes back in the expected texts as "(TCP, stage ...)".
    smtp_setting_text_t::setConnectionType(s, QStringLiteral("TCP"));
    smtp_setting_text_t::setAuthMethod(s, QStringLiteral("NONE"));
    s.clientName = QStringLiteral("client.example.org");
    // Bounds the wait for each phase and for the transfer as a whole, so a receiver that stops
    // answering fails the row instead of hanging the run.
    s.connectSeconds = 5;
    s.replySeconds = 5;
    s.totalSeconds = 30;
    smtp_outcome_t const o = smtp_transfer_t(s).sendMessage(
        QStringLiteral("alarm@example.org"), r.recipients, QByteArrayLiteral("Subject: t\r\n\r\nbody\r\n"));
    EXPECT_EQ(o.ok, r.ok);
    EXPECT_EQ(o.value, r.value);
    // The port is known only at run time, so it is put in for %1 here. The some_recipients text
    // names no endpoint and has no %1; QString::arg then leaves it unchanged and logs a warning.
    EXPECT_EQ(o.message.toStdString(), QString::fromUtf8(r.expected).arg(peer.port()).toStdString());
}

// The rows set only the code; the words "Test failure" come from the receiver, so a change there
// breaks these texts. In every_recipient the single address is refused, which leaves nobody to
// send to and fails the transfer. In some_recipients one of two is refused, so the message still
// goes out and the text counts "1 of 2".
INSTANTIATE_TEST_SUITE_P(table, smtp_failure_text_on_the_wire,
    ::testing::Values(
        wire_text_row_t{"mail_refused", {QStringLiteral("--reply"), QStringLiteral("MAIL=550")},
            {QStringLiteral("one@example.org")}, false, E::PermanentFailure,
            "permanent failure at 127.0.0.1:%1 (TCP, stage MAIL FROM): server replied \"550 Test failure\""},
        wire_text_row_t{"every_recipient", {QStringLiteral("--reply"), QStringLiteral("RCPT:one@example.org=550")},
            {QStringLiteral("one@example.org")}, false, E::AllRecipientsRejected,
            "the server refused every recipient: one@example.org (550 Test failure) at 127.0.0.1:%1 (TCP, "
            "stage RCPT TO): server replied \"550 Test failure\""},
        wire_text_row_t{"some_recipients", {QStringLiteral("--reply"), QStringLiteral("RCPT:two@example.org=550")},
            {QStringLiteral("one@example.org"), QStringLiteral("two@example.org")}, true, E::SomeRecipientsRejected,
            "sent, but the server refused 1 of 2 recipients: two@example.org (550 Test failure)"}),
    [](::testing::TestParamInfo<wire_text_row_t> const& i) { return std::string(i.param.name); });
