// The private units of the SMTP client, built into this test from the
// library's sources: the reply parser, the secret mask, transactions as the
// outcome reports them, the message data on the wire, the EHLO name, TLS
// session resumption and the default time limits.

#include "mime_composer_t.h"
#include "smtp_connection_t.h"
#include "smtp_peer_t.h"
#include "smtp_reply_t.h"
#include "smtp_secrets_t.h"
#include "smtp_setting_text_t.h"
#include "smtp_transfer_t.h"
#include "tls_session_cache_t.h"

#include "smtp_client_t.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace {

// Settings that reach the peer over loopback without a login. The fixed client name keeps EHLO
// independent of the machine, and the limits end a stalled test after 30 s at the latest. Tests
// that need another host or name change the returned copy.
smtp_settings_t settingsFor(smtp_peer_t const& peer, QString const& conn = QStringLiteral("TCP")) {
    smtp_settings_t s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = peer.port();
    smtp_setting_text_t::setConnectionType(s, conn);
    s.authMethod = smtp_auth_method_t::none;
    s.caFile = peer.caFile();
    s.clientName = QStringLiteral("client.example.org");
    s.connectSeconds = 5;
    s.replySeconds = 5;
    s.totalSeconds = 30;
    return s;
}

// Every recipient goes in as a blind copy, so the envelope holds them in list order and the tests
// can match replies by index.
smtp_mail_t mailTo(QStringList const& recipients) {
    smtp_mail_t m;
    m.subject = QStringLiteral("Table");
    m.sender = {QStringLiteral("alarm@example.org"), QStringLiteral("Alarm")};
    for (QString const& r : recipients) m.ccn.push_back({r, {}});
    m.html = QStringLiteral("<p>table</p>");
    return m;
}

// Runs of client lines without a server line between: the client's flights.
QList<QList<QByteArray>> flights(QList<QByteArray> const& session) {
    // A client line opens a new flight only if a server line came since the last one: C a, C b, S
    // 250, C c gives {{a, b}, {c}}. Lines with neither prefix leave the current flight open.
    QList<QList<QByteArray>> out;
    bool inFlight = false;
    for (QByteArray const& l : session) {
        if (l.startsWith("C: ")) {
            // The flag starts false, so the first client line always creates a list and out.last()
            // never runs on an empty one.
            if (!inFlight) out.append(QList<QByteArray>());
            out.last().append(l.mid(3));
            inFlight = true;
        } else if (l.startsWith("S: ")) {
            inFlight = false;
        }
    }
    return out;
}

}  // namespace

// --- replies --------------------------------------------------------------------------------

struct reply_row_t {
    const char* name;
    QByteArray bytes;
    // For anything but complete, the columns after this one are fillers and are not compared.
    smtp_reply_t::parse_t expected;
    int code;
    QByteArray enhanced;
    int lines;
    QByteArray rest;  // what stays in the buffer
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a dump
// of its bytes.
void PrintTo(reply_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_reply_parse : public ::testing::TestWithParam<reply_row_t> {};

// Parses from the front of a buffer that may hold part of a reply, one reply or several, and
// checks both what was read and what was left.
TEST_P(smtp_reply_parse, takes_one_reply_off_the_buffer) {
    reply_row_t const r = GetParam();
    QByteArray buffer = r.bytes;
    smtp_reply_t reply;
    EXPECT_EQ(smtp_reply_t::parse(&buffer, &reply), r.expected);
    // The other verdicts promise no reply, so neither the reply's fields nor the remaining bytes
    // are checked for them.
    if (r.expected != smtp_reply_t::parse_t::complete) return;
    EXPECT_EQ(reply.code(), r.code);
    EXPECT_EQ(reply.enhanced(), r.enhanced);
    EXPECT_EQ(reply.lines().size(), r.lines);
    // Only the first reply may be consumed. With pipelining the next one can already be in the
    // buffer, as "354 go" is in multi_line_then_next, and it must still be there for the next
    // parse.
    EXPECT_EQ(buffer, r.rest);
}

// An enhanced code counts only if its class matches the reply code: 4.1.1 after 550 is dropped,
// 5.1.1 is kept. The explicit length 9 in control_character keeps the NUL inside the array, where
// a plain literal would end at it. An unterminated line past maxLine is already too_long, so a
// peer cannot make the client wait and gather without end. In too_many_lines every line is a
// continuation, and the count must be what stops it, not a missing last line.
INSTANTIATE_TEST_SUITE_P(table, smtp_reply_parse,
    ::testing::Values(reply_row_t{"one_line", "250 OK\r\n", smtp_reply_t::parse_t::complete, 250, "", 1, ""},
        reply_row_t{"enhanced", "550 5.1.1 no such user\r\n", smtp_reply_t::parse_t::complete, 550, "5.1.1", 1, ""},
        reply_row_t{"enhanced_of_another_class", "550 4.1.1 odd\r\n", smtp_reply_t::parse_t::complete, 550, "", 1, ""},
        reply_row_t{"multi_line_then_next", "250-a\r\n250-SIZE 10\r\n250 HELP\r\n354 go\r\n",
            smtp_reply_t::parse_t::complete, 250, "", 3, "354 go\r\n"},
        reply_row_t{"code_only", "221\r\n", smtp_reply_t::parse_t::complete, 221, "", 1, ""},
        reply_row_t{"lf_only", "250 OK\n", smtp_reply_t::parse_t::complete, 250, "", 1, ""},
        reply_row_t{"continuation_pending", "250-a\r\n250-b\r\n", smtp_reply_t::parse_t::incomplete, 0, "", 0, ""},
        reply_row_t{"line_pending", "250 O", smtp_reply_t::parse_t::incomplete, 0, "", 0, ""},
        reply_row_t{"codes_differ", "250-a\r\n251 b\r\n", smtp_reply_t::parse_t::malformed, 0, "", 0, ""},
        reply_row_t{"no_code", "hello\r\n", smtp_reply_t::parse_t::malformed, 0, "", 0, ""},
        reply_row_t{"bad_separator", "250xOK\r\n", smtp_reply_t::parse_t::malformed, 0, "", 0, ""},
        reply_row_t{"code_out_of_range", "650 OK\r\n", smtp_reply_t::parse_t::malformed, 0, "", 0, ""},
        reply_row_t{
            "control_character", QByteArray("250 O\x00K\r\n", 9), smtp_reply_t::parse_t::malformed, 0, "", 0, ""},
        reply_row_t{"line_too_long", "250 " + QByteArray(smtp_reply_t::maxLine, 'x') + "\r\n",
            smtp_reply_t::parse_t::too_long, 0, "", 0, ""},
        reply_row_t{"unterminated_line_too_long", "250 " + QByteArray(smtp_reply_t::maxLine + 8, 'x'),
            smtp_reply_t::parse_t::too_long, 0, "", 0, ""},
        reply_row_t{"too_many_lines", QByteArray("250-x\r\n").repeated(smtp_reply_t::maxLines + 1),
            smtp_reply_t::parse_t::too_long, 0, "", 0, ""}),
    [](::testing::TestParamInfo<reply_row_t> const& i) { return std::string(i.param.name); });

TEST(smtp_reply, text_is_printable_and_bounded) {
    // Built directly, not parsed, so the tab gets as far as text(), which has to turn it into a
    // space. Lines are joined with " / ".
    smtp_reply_t const r(550, {"5.1.1 first\tline", "second"});
    EXPECT_EQ(r.text(), QStringLiteral("550 5.1.1 first line / second"));
    // The bound covers the whole text, code included: 1000 characters in, at most 300 out.
    smtp_reply_t const long_(250, {QByteArray(1000, 'y')});
    EXPECT_LE(long_.text().size(), 300);
}

// --- the secret mask ----------------------------------------------------------------------------

struct mask_row_t {
    const char* name;
    QByteArray text;
    QByteArray expected;
};

void PrintTo(mask_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_secret_mask : public ::testing::TestWithParam<mask_row_t> {};

// The session's secret "Pa55-w0rd!" and its PLAIN blob for "u@example.org".
TEST_P(smtp_secret_mask, hides_every_form_of_the_secret) {
    smtp_secrets_t s;
    s.addSecret("Pa55-w0rd!");
    // The PLAIN message is an empty authorization identity, NUL, user, NUL, password. The NULs are
    // added as one-byte arrays because a C string literal would end at them. The part before the
    // password is 1 + 13 + 1 = 15 bytes, a multiple of three, so the password's own base64 appears
    // unchanged as the tail of the blob.
    s.addWireForm((QByteArray(1, '\0') + "u@example.org" + QByteArray(1, '\0') + "Pa55-w0rd!").toBase64());
    EXPECT_EQ(s.mask(GetParam().text), GetParam().expected);
}

// The mask is four stars whatever the length of the match, so it does not give the length away.
// Fragments count too, since servers may quote a cut-off command: 16 characters from the start of
// the blob, 20 from its middle, or 8 of the password's 10. The characters around a match stay,
// such as the dots after start_of_the_blob. The queue id shows that an ordinary token of letters
// and digits is left alone.
INSTANTIATE_TEST_SUITE_P(table, smtp_secret_mask,
    ::testing::Values(mask_row_t{"plain_text", "5.7.8 bad password Pa55-w0rd! given", "5.7.8 bad password **** given"},
        mask_row_t{"its_base64", "got UGE1NS13MHJkIQ== here", "got **** here"},
        mask_row_t{"the_blob", "cannot decode \"AHVAZXhhbXBsZS5vcmcAUGE1NS13MHJkIQ==\"", "cannot decode \"****\""},
        mask_row_t{"start_of_the_blob", "cannot decode AHVAZXhhbXBsZS5v...", "cannot decode ****..."},
        mask_row_t{"middle_of_the_blob", "x ZXhhbXBsZS5vcmcAUGE1 y", "x **** y"},
        mask_row_t{"part_of_the_secret", "pass was Pa55-w0r.", "pass was ****."},
        mask_row_t{"unrelated_queue_id", "250 2.0.0 Ok: queued as 4F2A1B3C5D", "250 2.0.0 Ok: queued as 4F2A1B3C5D"},
        mask_row_t{"nothing", "221 Bye", "221 Bye"}),
    [](::testing::TestParamInfo<mask_row_t> const& i) { return std::string(i.param.name); });

// --- transactions, as the outcome reports them ------------------------------------------------------------

struct transaction_row_t {
    const char* name;
    bool pipelining;
    // The count also fixes the addresses, and the indexes in refused must stay below it.
    int recipients;                            // r0@example.org ... r<n-1>@example.org
    std::vector<std::pair<int, int>> refused;  // recipient index and the code the server gives it
    // Null means that recipients not named get the normal 250.
    const char* every = nullptr;               // a code for every recipient not named
    smtp_client_t::SmtpError expected = smtp_client_t::NoError;
};

void PrintTo(transaction_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_transactions : public ::testing::TestWithParam<transaction_row_t> {};

// Scripts the peer's RCPT replies, sends one mail, then compares three views of it: the outcome
// given to the caller, the envelope the peer stored, and the grouping of the commands on the wire.
TEST_P(smtp_transactions, every_recipient_has_its_own_reply) {
    transaction_row_t const r = GetParam();
    QStringList args;
    if (r.pipelining) args << QStringLiteral("--pipelining");
    QStringList recipients;
    for (int i = 0; i < r.recipients; ++i) recipients << QStringLiteral("r%1@example.org").arg(i);
    // The same codes are kept by index for the checks below, so the script and the expectation
    // come from one source.
    std::map<int, int> codes;
    for (auto const& [index, code] : r.refused) {
        codes[index] = code;
        args << QStringLiteral("--reply") << QStringLiteral("RCPT:%1=%2").arg(recipients[index]).arg(code);
    }
    // The wildcard stands beside the named replies and does not override them: in
    // ten_all_refused_mixed recipient 3 gets 451 and the other nine get 550.
    if (r.every) args << QStringLiteral("--reply") << QStringLiteral("RCPT:*=%1").arg(QLatin1String(r.every));
    smtp_peer_t peer(args);
    ASSERT_TRUE(peer.started());

    smtp_outcome_t const o = smtp_transfer_t(settingsFor(peer)).send(mailTo(recipients));
    EXPECT_EQ(o.value, static_cast<int>(r.expected)) << o.message.toStdString();
    // The loop below indexes o.recipients, so a wrong size has to end the test here.
    ASSERT_EQ(o.recipients.size(), r.recipients);
    QStringList accepted;
    for (int i = 0; i < r.recipients; ++i) {
        // A named code comes first, then the code for everyone, then 250. In ten_some_refused that
        // gives 450 for index 2, 550 for index 7 and 250 for the rest.
        int const want = codes.count(i) ? codes[i] : r.every ? QByteArray(r.every).toInt() : 250;
        EXPECT_EQ(o.recipients[i].address, recipients[i]);
        EXPECT_EQ(o.recipients[i].code, want) << "recipient " << i;
        if (want >= 400) {
            EXPECT_TRUE(o.rejected.contains(recipients[i]));
            EXPECT_TRUE(o.message.contains(recipients[i] + QStringLiteral(" (%1 ").arg(want)))
                << o.message.toStdString();
        } else {
            accepted << recipients[i];
        }
    }
    // One accepted recipient is enough for the mail to go out, so ok is true after a partial
    // refusal while value still reports SomeRecipientsRejected. Callers that look at ok alone do
    // not learn of the refused ones.
    EXPECT_EQ(o.dataAccepted, !accepted.isEmpty());
    EXPECT_EQ(o.ok, !accepted.isEmpty());
    // With nobody left the transaction ends at RCPT and the peer must have stored no message.
    if (accepted.isEmpty()) {
        EXPECT_EQ(o.stage, smtp_stage_t::rcpt);
        EXPECT_EQ(peer.messageCount(), 0);
    } else {
        EXPECT_EQ(o.stage, smtp_stage_t::message);
        EXPECT_EQ(o.replyCode, 250);
        // Stored messages are numbered from 1, and envelope(1) needs the first to exist.
        ASSERT_EQ(peer.messageCount(), 1);
        EXPECT_EQ(peer.envelope(1)["rcpt_tos"].toVariant().toStringList(), accepted);
    }
    // One session; with PIPELINING the commands up to DATA are one flight
    // and the message another, else one flight per command.
    auto const sessions = peer.sessions();
    ASSERT_EQ(sessions.size(), 1);
    auto const all = flights(sessions[0]);
    // The flights before MAIL FROM belong to the greeting exchange and those from QUIT on to the
    // goodbye, so the transaction is what lies between them.
    int first = -1, quit = -1;
    for (int i = 0; i < all.size(); ++i) {
        if (first < 0 && all[i].first().startsWith("MAIL FROM")) first = i;
        if (all[i].first() == "QUIT") quit = i;
    }
    // Both ends must have been found, in this order, or the difference below would mean nothing.
    ASSERT_GE(first, 0);
    ASSERT_GT(quit, first);
    int const last = quit - 1;
    // Without pipelining ten recipients take 1 MAIL + 10 RCPT + DATA + the message = 13 flights,
    // or 11 if all are refused, as DATA is then not sent. With pipelining it is 2, or 1 if all are
    // refused, as no message may follow.
    int const expectedFlights =
        r.pipelining ? (accepted.isEmpty() ? 1 : 2) : 1 + r.recipients + (accepted.isEmpty() ? 0 : 2);
    EXPECT_EQ(last - first + 1, expectedFlights);
    EXPECT_TRUE(peer.clientLinesEndWithCrlf());
}

// The rows refuse the first, a middle and the last recipient, where matching replies to recipients
// by position would slip first. All 4xx gives TemporaryFailure, but a single 4xx among 5xx replies
// still gives AllRecipientsRejected. The unpipelined hundred takes 103 flights.
INSTANTIATE_TEST_SUITE_P(table, smtp_transactions,
    ::testing::Values(transaction_row_t{"one", false, 1, {}}, transaction_row_t{"one_pipelined", true, 1, {}},
        transaction_row_t{
            "ten_some_refused", false, 10, {{2, 450}, {7, 550}}, nullptr, smtp_client_t::SomeRecipientsRejected},
        transaction_row_t{"ten_some_refused_pipelined", true, 10, {{0, 550}, {5, 451}, {9, 553}}, nullptr,
            smtp_client_t::SomeRecipientsRejected},
        transaction_row_t{"hundred_pipelined", true, 100, {{1, 452}, {50, 550}, {99, 550}}, nullptr,
            smtp_client_t::SomeRecipientsRejected},
        transaction_row_t{"hundred", false, 100, {{98, 550}}, nullptr, smtp_client_t::SomeRecipientsRejected},
        transaction_row_t{"ten_all_4xx", false, 10, {}, "451", smtp_client_t::TemporaryFailure},
        transaction_row_t{"ten_all_4xx_pipelined", true, 10, {}, "450", smtp_client_t::TemporaryFailure},
        transaction_row_t{"ten_all_5xx_pipelined", true, 10, {}, "550", smtp_client_t::AllRecipientsRejected},
        transaction_row_t{"ten_all_refused_mixed", true, 10, {{3, 451}}, "550", smtp_client_t::AllRecipientsRejected}),
    [](::testing::TestParamInfo<transaction_row_t> const& i) { return std::string(i.param.name); });

// --- the message data on the wire ---------------------------------------------------------------------------

// About 200 KB: runs of 20 KB and of 70 KB in CRLF lines, with a leading dot, a bare LF
// and a bare CR between them; sent (false) or as received (true).
QByteArray longMessage(bool received) {
    // Both forms come from one builder, so the expected message cannot drift from the one sent.
    QByteArray m = "Subject: x\r\n\r\n";
    QByteArray const run20 = (QByteArray(76, 'a') + "\r\n").repeated(270),
                     run70 = (QByteArray(76, 'b') + "\r\n").repeated(930);
    // Each run ends in CRLF, so the "\n" after it is an empty line of its own and the dot then
    // leads the first line of the repeated run. After that a bare CR makes another empty line, and
    // the next line is a lone dot.
    for (QByteArray const* run : {&run20, &run70, &run20}) m += *run + "\n." + *run + "\r.\r\n";
    // The message ends in a lone dot without a line end, which needs both the extra dot and a CRLF
    // before the end marker.
    m += ".";
    if (!received) return m;
    // The order matters. CRLF pairs shrink to one LF first, or the next step would count each pair
    // as two line ends. Then lone CRs become LF, and last every LF grows to CRLF.
    m.replace("\r\n", "\n").replace('\r', '\n').replace("\n", "\r\n");
    return m + "\r\n";
}

// The two columns differ only in line ends: a dot doubled for the wire must be single again in
// what is stored.
struct data_row_t {
    const char* name;
    QByteArray message;   // as given to sendMessage
    QByteArray received;  // as the receiver stores it (dots unstuffed)
};

void PrintTo(data_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_message_data : public ::testing::TestWithParam<data_row_t> {};

// RFC 5321 4.5.2 and 2.3.8: dots doubled at line starts, CRLF only, and
// the end marker; the receiver gets back exactly the message in CRLF lines.
TEST_P(smtp_message_data, arrives_exactly_with_crlf_lines) {
    data_row_t const r = GetParam();
    smtp_peer_t peer({QStringLiteral("--pipelining")});
    ASSERT_TRUE(peer.started());
    smtp_outcome_t const o =
        smtp_transfer_t(settingsFor(peer))
            .sendMessage(QStringLiteral("alarm@example.org"), {QStringLiteral("to@example.org")}, r.message);
    ASSERT_TRUE(o.ok) << o.message.toStdString();
    ASSERT_EQ(peer.messageCount(), 1);
    QFile eml(peer.folder() + QStringLiteral("/mail/1.eml"));
    ASSERT_TRUE(eml.open(QIODevice::ReadOnly));
    // An exact comparison: a dot not doubled, a dot doubled in the wrong place or a line end too
    // many would each show here.
    EXPECT_EQ(eml.readAll(), r.received);
    EXPECT_TRUE(peer.clientLinesEndWithCrlf()) << peer.dialogue().toStdString();
}

// In end_marker_inside the inner dot travels as "..", so the message does not end there and QUIT
// stays text. "..two" has to arrive with both its dots, which means three on the wire. A message
// that already ends in CRLF, such as empty_body, gets no second one.
INSTANTIATE_TEST_SUITE_P(table, smtp_message_data,
    ::testing::Values(data_row_t{"lone_dot_and_leading_dots", "Subject: x\r\n\r\n.\r\n.hidden\r\n..two\r\nend\r\n",
                          "Subject: x\r\n\r\n.\r\n.hidden\r\n..two\r\nend\r\n"},
        data_row_t{"dot_as_last_line_without_crlf", "Subject: x\r\n\r\nbody\r\n.", "Subject: x\r\n\r\nbody\r\n.\r\n"},
        data_row_t{"no_final_crlf", "Subject: x\r\n\r\nbody", "Subject: x\r\n\r\nbody\r\n"},
        data_row_t{"bare_lf_and_bare_cr", "Subject: x\n\nline one\nline two\rline three\r\n.\n",
            "Subject: x\r\n\r\nline one\r\nline two\r\nline three\r\n.\r\n"},
        data_row_t{"end_marker_inside", "Subject: x\r\n\r\na\r\n.\r\nQUIT\r\n", "Subject: x\r\n\r\na\r\n.\r\nQUIT\r\n"},
        data_row_t{"empty_body", "Subject: x\r\n\r\n", "Subject: x\r\n\r\n"},
        // Long runs go out from the message itself, the bytes put between
        // them from a gathering buffer: fixes just before and after a long
        // run, at the gathering buffer's end, and at the very end.
        data_row_t{"long_runs_with_fixes_between", longMessage(false), longMessage(true)}),
    [](::testing::TestParamInfo<data_row_t> const& i) { return std::string(i.param.name); });

// The message data as it was made a byte at a time: the rule the one-pass
// stuffing must keep.
QByteArray stuffedByteByByte(QByteArray const& message) {
    QByteArray out;
    // The first byte of the message starts a line, so a leading dot is doubled there too.
    bool lineStart = true;
    for (int i = 0; i < message.size(); ++i) {
        char const c = message[i];
        if (c == '\r' || c == '\n') {
            out += "\r\n";
            // Skips the LF of a CRLF pair so that it counts as one line end. "\r\r\n" therefore
            // gives two line ends, and so does "\n\r".
            if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
            lineStart = true;
            continue;
        }
        if (lineStart && c == '.') out += '.';
        out += c;
        lineStart = false;
    }
    // Adds a line end only if the last line lacks one. An empty message never leaves the line
    // start and gives just ".\r\n".
    if (!lineStart) out += "\r\n";
    return out + ".\r\n";
}

TEST(smtp_dot_stuffing, one_pass_keeps_the_byte_by_byte_rule) {
    // The hand-picked cases put dots and halves of line ends at the start, at the end and next to
    // each other. Of the 70000 dots only the first is doubled, so 70006 bytes come out with the
    // line end and the marker.
    QList<QByteArray> cases = {"", ".", "..", "\r", "\n", "\r\n", "\n\r", "\r\r\n", ".\r.\n.", "a\r\n.\r\n",
        "x\n.y\r.z\r\n..w", "end\r", "end\n.", QByteArray(70000, '.'),
        QByteArray(20000, 'a') + "\n." + QByteArray(20000, 'b') + '\r'};
    // Every mix of the bytes that matter, short and long.
    QRandomGenerator random(21);
    for (int i = 0; i < 3000; ++i) {
        QByteArray m;
        // The first 2500 messages have 0 to 11 bytes, which packs the edge cases densely; the
        // other 500 have up to 2999. The fixed seed gives the same messages on every run, so a
        // failure can be repeated.
        int const n = int(random.bounded(i < 2500 ? 12 : 3000));
        // bounded(5) gives 0 to 4, so the literal's closing NUL is never picked.
        for (int k = 0; k < n; ++k) m += ".\r\nab"[random.bounded(5)];
        cases << m;
    }
    for (QByteArray const& m : cases) {
        QByteArray const expected = stuffedByteByByte(m);
        // Percent-encoding makes the CR and LF of a failing message visible.
        ASSERT_EQ(smtp_connection_t::dotStuff(m), expected) << m.toPercentEncoding().left(200).constData();
        // dataSize is held to the same reference, so the size it gives cannot drift from the bytes
        // dotStuff makes.
        ASSERT_EQ(smtp_connection_t::dataSize(m), expected.size()) << m.toPercentEncoding().left(200).constData();
    }
}

// --- the composed message: one buffer, the HTML part converted a slice at a time ---------------------------

struct html_row_t {
    const char* name;
    QString html;
};

void PrintTo(html_row_t const& r, std::ostream* os) { *os << r.name; }

class mime_html_part : public ::testing::TestWithParam<html_row_t> {};

// With at = 57 * 1024 the high half is the last of the first 58368 units and the low half is the
// first unit after them. With one less, both halves fall within the first 58368.
QString withPairAt(int at) {  // a surrogate pair at [at - 1, at], ASCII around it
    QString s(at + 100, QLatin1Char('h'));
    s[at - 1] = QChar(0xD83D);
    s[at] = QChar(0xDE00);
    return s;
}

// The base64 part is the UTF-8 of the HTML exactly as QString::toUtf8()
// makes it (lone surrogates included), in lines of 76 but the last.
TEST_P(mime_html_part, is_the_utf8_in_base64_lines) {
    html_row_t const r = GetParam();
    smtp_mail_t m = mailTo({QStringLiteral("to@example.org")});
    m.html = r.html;
    QByteArray message;
    QString error;
    ASSERT_TRUE(mime_composer_t::composeMessage(
        m, QStringLiteral("alarm@example.org"), QDateTime::currentDateTime(), "id@example.org", &message, &error));
    QByteArray const start = "Content-Transfer-Encoding: base64\r\n\r\n";
    // If the header is missing, indexOf gives -1 and from comes out below start.size(), which the
    // first assertion below catches.
    int const from = message.indexOf(start) + start.size();
    // The last delimiter closes the message, so the text between the two positions is the HTML
    // part's base64. The CRLF before a delimiter belongs to the delimiter, hence the last line has
    // none.
    int const to = message.lastIndexOf("\r\n--=_");
    ASSERT_GT(from, start.size());
    ASSERT_GE(to, from);
    QList<QByteArray> const lines = message.mid(from, to - from).split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        // Splitting at LF leaves the CR on every line but the last, and it must go before the
        // length is compared.
        QByteArray const line = i + 1 < lines.size() ? lines[i].chopped(1) : lines[i];
        if (i + 1 < lines.size()) {
            ASSERT_EQ(line.size(), 76) << "line " << i;
        }
        ASSERT_LE(line.size(), 76) << "line " << i;
    }
    // fromBase64 skips the CRLFs by default, so the part can be decoded in one piece.
    EXPECT_EQ(QByteArray::fromBase64(message.mid(from, to - from)), r.html.toUtf8());
    EXPECT_TRUE(message.endsWith("--\r\n"));
}

// 57 octets fill exactly one line of 76 characters, and 58 put 4 more on a second. The non-ASCII
// text is 12 octets in every 5 characters, so characters of two and three octets meet the
// boundaries at changing offsets. lone_surrogates also ends on a high half with nothing after it.
INSTANTIATE_TEST_SUITE_P(table, mime_html_part,
    ::testing::Values(html_row_t{"empty", QString()}, html_row_t{"one_octet", QStringLiteral("a")},
        html_row_t{"two_octets", QStringLiteral("ab")}, html_row_t{"one_line", QString(57, QLatin1Char('x'))},
        html_row_t{"line_and_one", QString(58, QLatin1Char('x'))},
        html_row_t{"non_ascii_across_slices", QStringLiteral("äöü€✓").repeated(40000)},
        html_row_t{"pair_across_a_slice", withPairAt(57 * 1024)},
        html_row_t{"pair_just_inside_a_slice", withPairAt(57 * 1024 - 1)},
        html_row_t{"lone_surrogates", QString(QChar(0xD800)) + QStringLiteral("a") + QChar(0xDC00) +
                                          QString(57 * 1024, QLatin1Char('y')) + QChar(0xD800)}),
    [](::testing::TestParamInfo<html_row_t> const& i) { return std::string(i.param.name); });

// --- the EHLO name ---------------------------------------------------------------------------------------------

struct ehlo_row_t {
    const char* name;
    const char* machine;     // what the machine's host name is
    const char* configured;  // the client name given; empty: none
    const char* bind;        // the receiver's address
    const char* expected;
};

void PrintTo(ehlo_row_t const& r, std::ostream* os) { *os << r.name; }

// Replaces the function the client asks for the machine's name, so that the rows do not depend on
// the host that runs them.
class smtp_ehlo_name : public ::testing::TestWithParam<ehlo_row_t> {
protected:
    // The hook is a plain function pointer and can carry no state, so the fake reads the row's
    // name through this static pointer.
    static QString const* machine;
    static QString fakeName() { return *machine; }
    // Runs after a skip or a failed assertion too, so no later test sees the fake name.
    void TearDown() override { smtp_connection_t::machineName = saved_; }
    QString (*saved_)() = smtp_connection_t::machineName;
};
QString const* smtp_ehlo_name::machine = nullptr;

TEST_P(smtp_ehlo_name, follows_the_rule) {
    ehlo_row_t const r = GetParam();
    QString const name = QString::fromLatin1(r.machine);
    // Points at a local of this test, so the fake may only be called until the body returns.
    machine = &name;
    smtp_connection_t::machineName = &smtp_ehlo_name::fakeName;
    smtp_peer_t peer({QStringLiteral("--bind"), QString::fromLatin1(r.bind)});
    // A host without IPv6 cannot run the "::1" row, which says nothing about the client.
    if (!peer.started()) GTEST_SKIP() << "no " << r.bind << " here";
    smtp_settings_t s = settingsFor(peer);
    s.host = QString::fromLatin1(r.bind);
    s.clientName = QString::fromLatin1(r.configured);
    smtp_outcome_t const o = smtp_transfer_t(s).send(mailTo({QStringLiteral("to@example.org")}));
    ASSERT_TRUE(o.ok) << o.message.toStdString();
    EXPECT_EQ(peer.envelope(1)["ehlo"].toString(), QString::fromLatin1(r.expected));
}

// A configured name or literal is used as it is. Otherwise the host name counts only if it has a
// dot, is no form of localhost and keeps to letters, digits and hyphens: panel_7 fails on the
// underscore. In all other cases an address literal is sent, with the IPv6: tag for IPv6. Over
// loopback both ends have the same address, so the receiver's address is the expected one.
INSTANTIATE_TEST_SUITE_P(table, smtp_ehlo_name,
    ::testing::Values(ehlo_row_t{"qualified_host_name", "panel7.home.example", "", "127.0.0.1", "panel7.home.example"},
        ehlo_row_t{"bare_host_name", "vm", "", "127.0.0.1", "[127.0.0.1]"},
        ehlo_row_t{"localhost", "localhost", "", "127.0.0.1", "[127.0.0.1]"},
        ehlo_row_t{"localhost_qualified", "localhost.localdomain", "", "127.0.0.1", "[127.0.0.1]"},
        ehlo_row_t{"not_ldh", "panel_7.home.example", "", "127.0.0.1", "[127.0.0.1]"},
        ehlo_row_t{"no_host_name", "", "", "127.0.0.1", "[127.0.0.1]"},
        ehlo_row_t{"bare_host_name_ipv6", "vm", "", "::1", "[IPv6:::1]"},
        ehlo_row_t{"name_given", "vm", "client.example.org", "127.0.0.1", "client.example.org"},
        ehlo_row_t{"literal_given", "panel7.home.example", "[192.0.2.1]", "127.0.0.1", "[192.0.2.1]"}),
    [](::testing::TestParamInfo<ehlo_row_t> const& i) { return std::string(i.param.name); });

// --- TLS sessions resumed on new connections ---------------------------------------------------------------------

// Implicit TLS only: libcurl 7.88 files a session won after STARTTLS under
// "smtps" (the scheme after the upgrade) and looks for it under "smtp", so
// a STARTTLS connection never finds one.
TEST(smtp_connection, a_new_connection_to_the_server_resumes_the_tls_session) {
    smtp_peer_t peer({QStringLiteral("--tls"), QStringLiteral("implicit")});
    ASSERT_TRUE(peer.started());
    smtp_connection_t::config_t cfg;
    cfg.host = QStringLiteral("127.0.0.1");
    cfg.port = peer.port();
    cfg.tls = smtp_connection_t::tls_t::implicit;
    QString error;
    cfg.caStore = ca_store_t::forFile(peer.caFile(), &error);
    ASSERT_TRUE(cfg.caStore) << error.toStdString();
    cfg.clientName = QStringLiteral("client.example.org");
    cfg.tlsSessions = std::make_shared<tls_session_cache_t>();  // a runtime's
    // One deadline covers both rounds.
    auto const deadline = smtp_connection_t::clock_t::now() + std::chrono::seconds(20);
    smtp_connection_t::failure_t f;
    bool resumed[2] = {};
    // Each round builds a new connection from the same configuration, so the session cache is all
    // that can carry over from the first to the second.
    for (bool& r : resumed) {
        smtp_connection_t c(cfg);
        ASSERT_TRUE(c.open(deadline, &f)) << f.what.toStdString();
        EXPECT_TRUE(c.usesTls());
        // A reply read after the handshake takes the server's tickets.
        EXPECT_TRUE(c.reset(deadline));
        r = c.tlsSessionResumed();
        c.quit();
    }
    // The cache starts empty, so the first handshake must be a full one. Without this check a flag
    // that is always true would pass.
    EXPECT_FALSE(resumed[0]);
    EXPECT_TRUE(resumed[1]);
}

// --- the default limits -----------------------------------------------------------------------------------

struct default_row_t {
    const char* name;
    QStringList serverArgs;
    // The stage as the error message writes it, just before the closing bracket.
    const char* stage;
};

void PrintTo(default_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_default_limits : public ::testing::TestWithParam<default_row_t> {};

// No setTimeouts(): a server that stops answering costs the 60 s reply
// limit (plus at most the 2 s goodbye), not libcurl's 120 s.
TEST_P(smtp_default_limits, a_silent_server_costs_one_reply_limit) {
    smtp_peer_t peer(GetParam().serverArgs);
    ASSERT_TRUE(peer.started());
    smtp_client_t c(
        QStringLiteral("127.0.0.1"), peer.port(), QStringLiteral("TCP"), QStringLiteral("client.example.org"));
    c.setAuthMethod(QStringLiteral("NONE"));
    email_message_t m;
    m.setSender(email_address_t(QStringLiteral("alarm@example.org"), {}));
    m.setDestinationTO({email_address_t(QStringLiteral("to@example.org"), {})});
    m.setBody(QStringLiteral("<p>x</p>"));
    // Started after the peer is up, so its start-up time does not count towards the limit.
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(c.connect_login_send(m));
    EXPECT_EQ(c.getErrorValue(), smtp_client_t::Timeout) << c.getErrorMessage().toStdString();
    // The text has to name the limit that ended the wait, so a timeout of another kind does not
    // pass.
    EXPECT_TRUE(c.getErrorMessage().contains(QLatin1String("no reply within 60 s")))
        << c.getErrorMessage().toStdString();
    EXPECT_TRUE(c.getErrorMessage().contains(QStringLiteral("stage %1)").arg(QLatin1String(GetParam().stage))));
    // The lower bound shows that the full reply limit was waited out. The upper one allows the 2 s
    // goodbye and 4 s of slack, far below 120 s.
    EXPECT_GE(clock.elapsed(), 60000);
    EXPECT_LT(clock.elapsed(), 66000);
}

// The peer either never greets or holds back its answer to DATA for an hour, so the limit is
// tested before and within a transaction. Each row takes at least a minute; the prefix "slow" lets
// a test filter leave them out.
INSTANTIATE_TEST_SUITE_P(slow, smtp_default_limits,
    ::testing::Values(default_row_t{"greeting", {QStringLiteral("--silent")}, "greeting"},
        default_row_t{"data", {QStringLiteral("--delay"), QStringLiteral("DATA=3600")}, "DATA"}),
    [](::testing::TestParamInfo<default_row_t> const& i) { return std::string(i.param.name); });
