// The SMTP wire's small print, against the loopback receiver and its
// hostile modes: replies of a pipelined group read as a group, replies out
// of step with the commands, the bound on AUTH challenges, SIZE=, the kept
// connection's key, the goodbye after a late reply, TCP_NODELAY.

#include "smtp_connection_t.h"
#include "smtp_outbox_policy_t.h"
#include "smtp_peer_t.h"
#include "smtp_pool_t.h"
#include "smtp_runtime_core_t.h"
#include "smtp_setting_text_t.h"
#include "smtp_transfer_t.h"

#include "smtp_client_t.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "smtp_wire_support.h"

using E = smtp_client_t;

namespace {

smtp_settings_t plainSettings(int port, QString const& caFile = QString()) {
    smtp_settings_t s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = port;
    s.connectionType = smtp_connection_type_t::tcp;
    s.authMethod = smtp_auth_method_t::none;
    s.caFile = caFile;
    s.clientName = QStringLiteral("client.example.org");
    s.connectSeconds = 5;
    s.replySeconds = 5;
    s.totalSeconds = 30;
    return s;
}

QByteArray message(int bodyOctets = 0) {
    QByteArray m = "From: <alarm@example.org>\r\nTo: <to@example.org>\r\nSubject: wire\r\n\r\n";
    while (m.size() < bodyOctets) m += ".dotted line\r\n";
    return m;
}

QList<QByteArray> clientLinesOf(QList<QByteArray> const& session) {
    QList<QByteArray> out;
    for (QByteArray const& l : session)
        if (l.startsWith("C: ")) out << l.mid(3);
    return out;
}

}  // namespace

// --- replies of a group, read as a group ---------------------------------------------------------

class smtp_group_replies_loopback : public ::testing::TestWithParam<group_row_t> {};

TEST_P(smtp_group_replies_loopback, a_refused_mail_or_data_stands_for_every_recipient) {
    group_row_t const r = GetParam();
    QStringList args = r.serverArgs;
    if (r.pipelining) args << QStringLiteral("--pipelining");
    smtp_peer_t peer(args);
    ASSERT_TRUE(peer.started());
    smtp_outcome_t const o = smtp_transfer_t(plainSettings(peer.port()))
                                 .sendMessage(QStringLiteral("alarm@example.org"), r.recipients, message());
    expectGroupOutcome(r, o);
    // Every command of the transaction once, and the goodbye.
    QStringList const lines = peer.clientLines();
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^MAIL FROM"))).size(), 1);
    EXPECT_EQ(lines.last(), QStringLiteral("QUIT"));
}

INSTANTIATE_TEST_SUITE_P(table, smtp_group_replies_loopback, ::testing::ValuesIn(loopbackGroupRows()),
    [](::testing::TestParamInfo<group_row_t> const& i) { return i.param.name; });

// --- replies out of step with the commands ---------------------------------------------------------

struct early_row_t {
    const char* name;
    const char* when;  // the receiver's --early
    bool pipelining;
    // The early lines come in the same segment as the EHLO reply: libcurl,
    // which reads that reply, may take them with it and drop them. Then
    // every reply read afterwards is the real one, and the message is
    // delivered only when the server has it.
    bool mayGoWithEhlo = false;
    bool largeMessage = false;
};

void PrintTo(early_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_early_replies : public ::testing::TestWithParam<early_row_t> {};

TEST_P(smtp_early_replies, are_a_temporary_failure_and_nothing_is_delivered) {
    early_row_t const r = GetParam();
    QStringList args{QStringLiteral("--early"), QString::fromLatin1(r.when)};
    if (r.pipelining) args << QStringLiteral("--pipelining");
    smtp_peer_t peer(args);
    ASSERT_TRUE(peer.started());
    // A message larger than the socket buffers when the reply is to come
    // while it is still being written.
    smtp_outcome_t const o = smtp_transfer_t(plainSettings(peer.port()))
                                 .sendMessage(QStringLiteral("alarm@example.org"), {QStringLiteral("to@example.org")},
                                     message(r.largeMessage ? 8 * 1024 * 1024 : 0));
    ASSERT_TRUE(peer.waitForDialogue("* close", 5000));
    if (r.mayGoWithEhlo && o.ok) {
        EXPECT_EQ(peer.messageCount(), 1);
        EXPECT_TRUE(peer.dialogue().contains("S: 250 OK queued"));
        return;
    }
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(o.dataAccepted);
    EXPECT_EQ(o.value, int(E::TemporaryFailure)) << o.message.toStdString();
    EXPECT_TRUE(o.message.contains(QLatin1String("protocol error"))) << o.message.toStdString();
    EXPECT_EQ(smtp_outbox_policy_t::classify(o), smtp_outbox_policy_t::next_t::retry);
    EXPECT_EQ(peer.messageCount(), 0);
    // The goodbye, whatever came before it.
    auto const sessions = peer.sessions();
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_TRUE(clientLinesOf(sessions[0]).contains("QUIT")) << peer.dialogue().toStdString();
}

INSTANTIATE_TEST_SUITE_P(table, smtp_early_replies,
    ::testing::Values(early_row_t{"after_ehlo", "ehlo", false, true},
        early_row_t{"after_ehlo_pipelined", "ehlo", true, true},
        early_row_t{"a_moment_after_ehlo", "ehlo-later", false},
        early_row_t{"a_moment_after_ehlo_pipelined", "ehlo-later", true},
        early_row_t{"final_reply_before_the_data", "data", false},
        early_row_t{"final_reply_before_the_data_pipelined", "data", true},
        early_row_t{"final_reply_during_the_data", "data-during", true, false, true}),
    [](::testing::TestParamInfo<early_row_t> const& i) { return std::string(i.param.name); });

// --- the bound on AUTH challenges -----------------------------------------------------------------

class smtp_auth_challenges : public ::testing::TestWithParam<const char*> {};

// A server that answers everything with 334, the "*" that cancels too.
TEST_P(smtp_auth_challenges, at_most_five_are_answered) {
    QString const mechanism = QString::fromLatin1(GetParam());
    smtp_peer_t peer({QStringLiteral("--user"), QStringLiteral("u@example.org"), QStringLiteral("--password"),
        QStringLiteral("secret-1"), QStringLiteral("--mechs"), mechanism, QStringLiteral("--auth-loop")});
    ASSERT_TRUE(peer.started());
    smtp_settings_t s = plainSettings(peer.port());
    smtp_setting_text_t::setAuthMethod(s, mechanism);
    s.user = QStringLiteral("u@example.org");
    s.password = QStringLiteral("secret-1");
    QElapsedTimer clock;
    clock.start();
    smtp_outcome_t const o = smtp_transfer_t(s).sendMessage(
        QStringLiteral("alarm@example.org"), {QStringLiteral("to@example.org")}, message());
    EXPECT_LT(clock.elapsed(), 4000);  // well within one reply limit
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, int(E::TemporaryFailure)) << o.message.toStdString();
    EXPECT_EQ(o.stage, smtp_stage_t::auth);
    EXPECT_TRUE(o.message.contains(QLatin1String("more than 5 AUTH challenges"))) << o.message.toStdString();
    EXPECT_FALSE(o.message.contains(QLatin1String("secret-1")));
    ASSERT_TRUE(peer.waitForDialogue("* close", 3000));
    QStringList const lines = peer.clientLines();
    int auth = -1;
    for (int i = 0; i < lines.size() && auth < 0; ++i)
        if (lines[i].startsWith(QLatin1String("AUTH "))) auth = i;
    ASSERT_GE(auth, 0) << o.message.toStdString() << peer.dialogue().toStdString();
    // AUTH and five answers; no QUIT, which the server would take for a sixth.
    EXPECT_EQ(lines.size() - auth, 1 + smtp_auth_t::maxChallenges) << peer.dialogue().toStdString();
    EXPECT_FALSE(lines.contains(QStringLiteral("QUIT")));
}

INSTANTIATE_TEST_SUITE_P(table, smtp_auth_challenges, ::testing::Values("PLAIN", "LOGIN", "CRAM-MD5", "XOAUTH2"),
    [](::testing::TestParamInfo<const char*> const& i) {
        return QString::fromLatin1(i.param).remove(QLatin1Char('-')).toStdString();
    });

// --- SIZE= --------------------------------------------------------------------------------------------

struct size_row_t {
    const char* name;
    QByteArray message;
};

void PrintTo(size_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_declared_size : public ::testing::TestWithParam<size_row_t> {};

// RFC 1870 5: the message's octets as it goes on the wire in CRLF lines,
// without the dots stuffing adds and without the end line.
TEST_P(smtp_declared_size, is_the_size_of_what_the_server_stores) {
    smtp_peer_t peer({QStringLiteral("--pipelining")});
    ASSERT_TRUE(peer.started());
    smtp_outcome_t const o =
        smtp_transfer_t(plainSettings(peer.port()))
            .sendMessage(QStringLiteral("alarm@example.org"), {QStringLiteral("to@example.org")}, GetParam().message);
    ASSERT_TRUE(o.ok) << o.message.toStdString();
    QFile eml(peer.folder() + QStringLiteral("/mail/1.eml"));
    ASSERT_TRUE(eml.open(QIODevice::ReadOnly));
    qint64 const stored = eml.size();
    QStringList const mail = peer.clientLines().filter(QRegularExpression(QStringLiteral("^MAIL FROM")));
    ASSERT_EQ(mail.size(), 1);
    EXPECT_TRUE(mail[0].endsWith(QStringLiteral(" SIZE=%1").arg(stored))) << mail[0].toStdString();
}

INSTANTIATE_TEST_SUITE_P(table, smtp_declared_size,
    ::testing::Values(size_row_t{"plain", "Subject: s\r\n\r\nbody\r\n"},
        size_row_t{"leading_dots", "Subject: s\r\n\r\n.\r\n..two\r\n.three\r\nend\r\n"},
        size_row_t{"first_line_a_dot", ".Subject: s\r\n\r\nbody\r\n"},
        size_row_t{"bare_lf", "Subject: s\n\nline\n.dot\n"}, size_row_t{"no_final_crlf", "Subject: s\r\n\r\nbody"}),
    [](::testing::TestParamInfo<size_row_t> const& i) { return i.param.name; });

struct limit_row_t {
    const char* name;
    bool dotted;  // lines that start with "." (the stuffed form is larger)
    int over;     // octets over the limit
};

void PrintTo(limit_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_size_limit : public ::testing::TestWithParam<limit_row_t> {};

TEST_P(smtp_size_limit, a_larger_message_is_refused_before_mail) {
    limit_row_t const r = GetParam();
    QByteArray m = message(4000);
    if (!r.dotted) m.replace(".dotted", "!dotted");
    int const limit = m.size() - r.over;
    smtp_peer_t peer({QStringLiteral("--pipelining"), QStringLiteral("--size-limit"), QString::number(limit)});
    ASSERT_TRUE(peer.started());
    smtp_outcome_t const o =
        smtp_transfer_t(plainSettings(peer.port()))
            .sendMessage(QStringLiteral("alarm@example.org"), {QStringLiteral("to@example.org")}, m);
    QStringList const lines = peer.clientLines();
    QStringList const mail = lines.filter(QRegularExpression(QStringLiteral("^MAIL FROM")));
    if (r.over <= 0) {
        // Sent, declaring the limit. (The receiver counts the stuffed
        // dots against its limit after the data: not this client's part.)
        ASSERT_EQ(mail.size(), 1);
        EXPECT_TRUE(mail[0].endsWith(QStringLiteral(" SIZE=%1").arg(limit))) << mail[0].toStdString();
        if (!r.dotted) {
            EXPECT_TRUE(o.ok) << o.message.toStdString();
        }
        return;
    }
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, int(E::PermanentFailure));
    EXPECT_EQ(o.stage, smtp_stage_t::mail);
    EXPECT_TRUE(o.message.contains(QStringLiteral("limit is %1 octets").arg(limit))) << o.message.toStdString();
    EXPECT_EQ(smtp_outbox_policy_t::classify(o), smtp_outbox_policy_t::next_t::failed);
    EXPECT_TRUE(lines.filter(QRegularExpression(QStringLiteral("^(MAIL|RCPT|DATA)"))).isEmpty());
    EXPECT_EQ(lines.last(), QStringLiteral("QUIT"));
}

INSTANTIATE_TEST_SUITE_P(table, smtp_size_limit,
    ::testing::Values(limit_row_t{"exactly_the_limit", false, 0}, limit_row_t{"exactly_the_limit_with_dots", true, 0},
        limit_row_t{"one_octet_over", true, 1}),
    [](::testing::TestParamInfo<limit_row_t> const& i) { return std::string(i.param.name); });

// --- the kept connection's key ----------------------------------------------------------------------

// Keys differ in every part that decides what a connection is.
TEST(smtp_pool_key, differs_in_every_part_of_the_settings) {
    smtp_settings_t const base = plainSettings(2525, QStringLiteral("/tmp/ca.pem"));
    std::vector<std::pair<const char*, std::function<void(smtp_settings_t&)>>> const changes{
        {"host", [](smtp_settings_t& s) { s.host = QStringLiteral("localhost"); }},
        {"port", [](smtp_settings_t& s) { s.port = 2526; }},
        {"connection type", [](smtp_settings_t& s) { s.connectionType = smtp_connection_type_t::starttls; }},
        {"authentication", [](smtp_settings_t& s) { s.authMethod = smtp_auth_method_t::plain; }},
        {"user", [](smtp_settings_t& s) { s.user = QStringLiteral("u@example.org"); }},
        {"password", [](smtp_settings_t& s) { s.password = QStringLiteral("other"); }},
        {"CA file", [](smtp_settings_t& s) { s.caFile = QStringLiteral("/tmp/other.pem"); }},
        {"EHLO name", [](smtp_settings_t& s) { s.clientName = QStringLiteral("other.example.org"); }},
        {"token source", [](smtp_settings_t& s) { s.tokenSource = std::make_shared<wire_token_source_t>(); }},
    };
    QByteArray const key = smtp_pool_t::keyOf(base);
    EXPECT_EQ(smtp_pool_t::keyOf(base), key);
    for (auto const& [what, change] : changes) {
        smtp_settings_t s = base;
        change(s);
        EXPECT_NE(smtp_pool_t::keyOf(s), key) << what;
    }
}

// A plaintext session kept for TCP settings never serves STARTTLS ones on
// the same server (nor the other way round); the same settings reuse it.
TEST(smtp_pool_key, a_kept_plaintext_session_never_serves_starttls) {
    smtp_peer_t peer({QStringLiteral("--tls"), QStringLiteral("starttls")});
    ASSERT_TRUE(peer.started());
    smtp_settings_t plain = plainSettings(peer.port(), peer.caFile());
    smtp_settings_t tls = plain;
    tls.connectionType = smtp_connection_type_t::starttls;
    smtp_pool_t::hold_t const holdPlain = smtp_runtime_core_t::of(plain).pool().hold(smtp_pool_t::keyOf(plain));
    smtp_pool_t::hold_t const holdTls = smtp_runtime_core_t::of(tls).pool().hold(smtp_pool_t::keyOf(tls));
    auto send = [&](smtp_settings_t const& s) {
        return smtp_transfer_t(s, smtp_transfer_t::reuse_t::pooled)
            .sendMessage(QStringLiteral("alarm@example.org"), {QStringLiteral("to@example.org")}, message());
    };
    ASSERT_TRUE(send(plain).ok);
    ASSERT_TRUE(send(plain).ok);  // the kept one
    ASSERT_TRUE(send(tls).ok);
    ASSERT_TRUE(send(plain).ok);
    ASSERT_TRUE(send(tls).ok);
    // Two connections for five sends (the log interleaves them): one upgraded once.
    QByteArray const log = peer.dialogue();
    EXPECT_EQ(log.count("* open"), 2) << log.toStdString();
    EXPECT_EQ(log.count("C: STARTTLS"), 1);
    EXPECT_EQ(log.count("C: MAIL FROM"), 5);
}

// --- the goodbye after a reply that came too late ----------------------------------------------------

class smtp_late_reply : public ::testing::TestWithParam<const char*> {};

// The reply limit ran out while the connection is up and not in the
// message data: the session still ends with QUIT.
TEST_P(smtp_late_reply, still_ends_with_quit) {
    smtp_peer_t peer({QStringLiteral("--delay"), QStringLiteral("%1=2").arg(QLatin1String(GetParam()))});
    ASSERT_TRUE(peer.started());
    smtp_settings_t s = plainSettings(peer.port());
    s.replySeconds = 1;
    smtp_outcome_t const o = smtp_transfer_t(s).sendMessage(
        QStringLiteral("alarm@example.org"), {QStringLiteral("to@example.org")}, message());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, int(E::Timeout)) << o.message.toStdString();
    ASSERT_TRUE(peer.waitForDialogue("C: QUIT", 5000)) << peer.dialogue().toStdString();
}

INSTANTIATE_TEST_SUITE_P(table, smtp_late_reply, ::testing::Values("MAIL", "RCPT", "DATA", "END"),
    [](::testing::TestParamInfo<const char*> const& i) { return std::string(i.param); });

// --- TCP_NODELAY -----------------------------------------------------------------------------------------

class smtp_socket_options : public ::testing::TestWithParam<smtp_connection_t::tls_t> {};

TEST_P(smtp_socket_options, every_session_sets_tcp_nodelay) {
    smtp_connection_t::tls_t const tls = GetParam();
    QStringList args;
    if (tls == smtp_connection_t::tls_t::starttls) args << QStringLiteral("--tls") << QStringLiteral("starttls");
    if (tls == smtp_connection_t::tls_t::implicit) args << QStringLiteral("--tls") << QStringLiteral("implicit");
    smtp_peer_t peer(args);
    ASSERT_TRUE(peer.started());
    smtp_connection_t::config_t cfg;
    cfg.host = QStringLiteral("127.0.0.1");
    cfg.port = peer.port();
    cfg.tls = tls;
    cfg.clientName = QStringLiteral("client.example.org");
    if (tls != smtp_connection_t::tls_t::none) {
        QString error;
        cfg.caStore = ca_store_t::forFile(peer.caFile(), &error);
        ASSERT_TRUE(cfg.caStore) << error.toStdString();
    }
    smtp_connection_t c(cfg);
    smtp_connection_t::failure_t f;
    ASSERT_TRUE(c.open(smtp_connection_t::clock_t::now() + std::chrono::seconds(20), &f)) << f.what.toStdString();
    int value = 0;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(c.nativeSocket(), IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
    EXPECT_NE(value, 0);
    c.quit();
}

INSTANTIATE_TEST_SUITE_P(table, smtp_socket_options,
    ::testing::Values(
        smtp_connection_t::tls_t::none, smtp_connection_t::tls_t::starttls, smtp_connection_t::tls_t::implicit),
    [](::testing::TestParamInfo<smtp_connection_t::tls_t> const& i) {
        return std::string(i.param == smtp_connection_t::tls_t::none       ? "plain"
                           : i.param == smtp_connection_t::tls_t::starttls ? "starttls"
                                                                           : "implicit");
    });
