// The SMTP dialogue as the loopback receiver (tests/smtp_server.py) logs it:
// the goodbye after every outcome, the time limits, the certificate's
// host name, no proxy, the secrets a careless server quotes, the host-name
// rule, token sources, and connections kept within a burst of queued sends.

#include "peer_process_t.h"
#include "smtp_client_t.h"
#include "smtp_peer_t.h"
#include "test_sender_t.h"

#include "classlogs.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

// One fixed login serves both sides: authArgs() gives it to the server and clientFor() to the
// client, and the quoted-secrets test rebuilds the encoded forms from it. Changing it here keeps
// all three in step.
const QString kUser = QStringLiteral("robot@example.org");
const QString kPassword = QStringLiteral("s3cr3t-Pa55word");

// This is the password the server expects. A row provokes a refused login by leaving this default
// alone and giving the client another password.
QStringList authArgs(QString const& password = kPassword) {
    return {QStringLiteral("--user"), kUser, QStringLiteral("--password"), password};
}
// The mode goes in front of the other arguments and a new list is returned, so calls can nest, as
// in tls("starttls", authArgs()).
QStringList tls(const char* mode, QStringList more = {}) { return QStringList{QStringLiteral("--tls"), mode} + more; }

// The subject is repeated in the body, and tests that send several messages tell them apart by it.
email_message_t message(
    QString const& subject = QStringLiteral("Hello"), QStringList const& to = {QStringLiteral("one@example.org")}) {
    email_message_t m;
    m.setSubject(subject);
    m.setSender(email_address_t(QStringLiteral("alarm@example.org"), QStringLiteral("Alarm")));
    QList<email_address_t> list;
    for (QString const& a : to) list << email_address_t(a, {});
    m.setDestinationTO(list);
    m.setBody(QStringLiteral("<p>") + subject + QStringLiteral("</p>"));
    return m;
}

// The port and the CA file come from the peer, so the peer must have started first. Two calls with
// the same arguments give clients with equal settings, which the test of taking over an idle
// connection depends on.
std::unique_ptr<smtp_client_t> clientFor(
    smtp_peer_t const& peer, QString const& conn, QString const& auth, QString const& password = kPassword) {
    auto c = std::make_unique<smtp_client_t>(
        QStringLiteral("127.0.0.1"), peer.port(), conn, QStringLiteral("client.example.org"));
    c->setCA(peer.caFile());
    // "NONE" clears the user name only; the password is still set.
    c->setUser(auth == QLatin1String("NONE") ? QString() : kUser);
    c->setPassword(password);
    c->setAuthMethod(auth);
    // These are the connect, reply and total limits in seconds. The tests that wait for a queued
    // send allow 20 s as well, the same as this total.
    c->setTimeouts(5, 5, 20);
    return c;
}

// Every record of the logging facility during a test, any level.
class log_watch_t {
public:
    // The callback captures this, so the object has to stay where it is until the observer is
    // removed; the mutex member already rules out copying and moving. The lock lets a record from
    // another thread be appended while text() is copying.
    log_watch_t() {
        id_ = utility::logs::classlogs::getInstance()->addObserver([this](utility::logs::record_t const& r) {
            std::lock_guard<std::mutex> lock(m_);
            text_ += r.message + QLatin1Char('\n');
        });
    }
    // The destructor body runs before the members are destroyed, so the callback is unregistered
    // while the mutex and the text still exist.
    ~log_watch_t() { utility::logs::classlogs::getInstance()->removeObserver(id_); }
    QString text() {
        std::lock_guard<std::mutex> lock(m_);
        return text_;
    }

private:
    std::mutex m_;
    QString text_;
    int id_ = 0;
};

// GoogleTest takes ASCII letters, digits and '_' in row names.
QString rowName(QString s) {
    // The ASCII test is needed beside isLetterOrNumber(), which also accepts letters such as a u
    // with an umlaut. "mail server" becomes mail_server. Different inputs can end up the same, so
    // a table whose rows might collide has to add something unique.
    for (QChar& c : s)
        if (!(c.unicode() < 0x80 && c.isLetterOrNumber())) c = QLatin1Char('_');
    return s;
}

// How many of the lines start with prefix.
int countStarting(QList<QByteArray> const& lines, const char* prefix) {
    int n = 0;
    for (QByteArray const& l : lines) n += l.startsWith(prefix) ? 1 : 0;
    return n;
}

// The client lines of a session, without "C: ".
QList<QByteArray> clientLinesOf(QList<QByteArray> const& session) {
    // The order on the wire is kept, so callers can find the line before QUIT by counting from the
    // end.
    QList<QByteArray> out;
    for (QByteArray const& l : session)
        if (l.startsWith("C: ")) out << l.mid(3);
    return out;
}

// A session ended by the client's goodbye: QUIT, the server's 221, closed.
::testing::AssertionResult endsWithGoodbye(QList<QByteArray> const& session) {
    // The "* bare" records are dropped first, because one of them among the last lines would shift
    // the three positions checked below.
    QList<QByteArray> lines;
    for (QByteArray const& l : session)
        if (!l.startsWith("* bare")) lines << l;
    int const n = lines.size();
    // QUIT and the close must match exactly, while the 221 is compared by prefix because the text
    // after the code is the server's own. The size check comes first, so a session of fewer than
    // three lines fails without an index out of range.
    if (n >= 3 && lines[n - 3] == "C: QUIT" && lines[n - 2].startsWith("S: 221") && lines[n - 1] == "* close")
        return ::testing::AssertionSuccess();
    QByteArray tail;
    // The failure text shows up to six closing lines. With n = 2 the start is clamped from -4 to
    // 0.
    for (int i = std::max(0, n - 6); i < n; ++i) tail += lines[i] + " | ";
    return ::testing::AssertionFailure() << "session ends: " << tail.toStdString();
}

}  // namespace

// --- the goodbye: QUIT after every outcome while the connection is up ------------

struct goodbye_row_t {
    // Rows are filled by position, and the last two fields may be left out. A row that sets
    // lastBeforeQuit without changing the password therefore has to write nullptr in between.
    const char* name;
    QStringList serverArgs;
    const char* conn;
    const char* auth;
    bool viaTest;  // test() instead of a send
    smtp_client_t::SmtpError expected;
    const char* password = nullptr;        // instead of kPassword
    const char* lastBeforeQuit = nullptr;  // the client's line before QUIT must start so
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing row would be printed as
// the raw bytes of the struct, pointers included.
void PrintTo(goodbye_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_goodbyes : public ::testing::TestWithParam<goodbye_row_t> {};

// The row sets up the server's behaviour, makes one call, and then judges both the client's own
// result and the session the server logged. The two views are checked separately, so a correct
// error value does not hide a missing goodbye.
TEST_P(smtp_goodbyes, every_session_ends_with_quit) {
    goodbye_row_t const r = GetParam();
    smtp_peer_t peer(r.serverArgs);
    ASSERT_TRUE(peer.started());
    auto c = clientFor(peer, QString::fromLatin1(r.conn), QString::fromLatin1(r.auth),
        r.password ? QString::fromLatin1(r.password) : kPassword);
    bool const ok = r.viaTest ? c->test() : c->connect_login_send(message());
    EXPECT_EQ(c->getErrorValue(), static_cast<int>(r.expected)) << c->getErrorMessage().toStdString();
    // A message that only some recipients were refused still counts as sent, so the call returns
    // true although the error value is not NoError.
    EXPECT_EQ(ok, r.expected == smtp_client_t::NoError || r.expected == smtp_client_t::SomeRecipientsRejected);
    // The server writes its log in its own process and may still be behind when the client call
    // returns. Without this wait the session could be read before its last lines are there.
    EXPECT_TRUE(peer.waitForDialogue("* close", 5000));
    auto const sessions = peer.sessions();
    // This has to be an ASSERT, since sessions[0] is used right after it.
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_TRUE(endsWithGoodbye(sessions[0]));
    QList<QByteArray> const sent = clientLinesOf(sessions[0]);
    ASSERT_GE(sent.size(), 1);
    // endsWithGoodbye() looks only at the end of the session, so a QUIT sent earlier as well would
    // pass it; the count catches that.
    EXPECT_EQ(sent.count("QUIT"), 1) << "one goodbye, never libcurl's second";
    if (r.lastBeforeQuit) {
        // With sent = {EHLO, QUIT} the size is 2 and index 0 is the line before the goodbye. A
        // single line would make the index negative.
        ASSERT_GE(sent.size(), 2);
        EXPECT_TRUE(sent[sent.size() - 2].startsWith(r.lastBeforeQuit)) << sent[sent.size() - 2].toStdString();
    }
    if (r.expected == smtp_client_t::StartTlsNotOffered) {
        // In the clear: the greeting's EHLO, perhaps STARTTLS, then QUIT only.
        for (QByteArray const& l : sent)
            EXPECT_TRUE(l.startsWith("EHLO ") || l == "STARTTLS" || l == "QUIT") << l.toStdString();
    }
}

// The last string in a row shows how far the dialogue got. When recipients are refused without
// pipelining it is RCPT TO; with pipelining DATA is already on the wire when the refusals arrive,
// so it is DATA. The reply class matters too: 550 for every recipient is AllRecipientsRejected,
// while 451 for every recipient is TemporaryFailure. Likewise a 454 to AUTH is a temporary
// failure, not a denied login.
INSTANTIATE_TEST_SUITE_P(table, smtp_goodbyes,
    ::testing::Values(goodbye_row_t{"sent", authArgs(), "TCP", "PLAIN", false, smtp_client_t::NoError, nullptr, "."},
        goodbye_row_t{"sent_starttls", tls("starttls", authArgs()), "STARTTLS", "LOGIN", false, smtp_client_t::NoError,
            nullptr, "."},
        goodbye_row_t{
            "sent_ssl", tls("implicit", authArgs()), "SSL", "CRAM-MD5", false, smtp_client_t::NoError, nullptr, "."},
        goodbye_row_t{"login_test", authArgs(), "TCP", "AUTO", true, smtp_client_t::NoError},
        goodbye_row_t{
            "greeting_refused", {"--reply", "GREETING=554"}, "TCP", "NONE", false, smtp_client_t::PermanentFailure},
        goodbye_row_t{"ehlo_refused",
            authArgs() << "--reply"
                       << "EHLO=550",
            "STARTTLS", "PLAIN", true, smtp_client_t::PermanentFailure, nullptr, "HELO"},
        goodbye_row_t{"login_refused", authArgs(), "TCP", "PLAIN", false, smtp_client_t::LoginDenied, "wrong"},
        goodbye_row_t{"login_refused_test", tls("starttls", authArgs()), "STARTTLS", "LOGIN", true,
            smtp_client_t::LoginDenied, "wrong"},
        goodbye_row_t{"auth_454",
            authArgs() << "--reply"
                       << "AUTH=454",
            "TCP", "PLAIN", false, smtp_client_t::TemporaryFailure, nullptr, "AUTH PLAIN"},
        goodbye_row_t{"starttls_missing", authArgs(), "STARTTLS", "PLAIN", false, smtp_client_t::StartTlsNotOffered,
            nullptr, "EHLO"},
        goodbye_row_t{"starttls_refused",
            tls("starttls", authArgs() << "--reply"
                                       << "STARTTLS=454"),
            "STARTTLS", "PLAIN", true, smtp_client_t::StartTlsNotOffered, nullptr, "STARTTLS"},
        goodbye_row_t{"mechanism_missing",
            authArgs() << "--mechs"
                       << "LOGIN",
            "TCP", "CRAM-MD5", false, smtp_client_t::AuthMechanismUnavailable, nullptr, "EHLO"},
        goodbye_row_t{"auth_missing", {}, "TCP", "PLAIN", true, smtp_client_t::NoAuthOffered, nullptr, "EHLO"},
        goodbye_row_t{"mail_refused",
            authArgs() << "--reply"
                       << "MAIL=550",
            "TCP", "PLAIN", false, smtp_client_t::PermanentFailure, nullptr, "MAIL FROM"},
        goodbye_row_t{"recipients_refused",
            authArgs() << "--reply"
                       << "RCPT:*=550",
            "TCP", "PLAIN", false, smtp_client_t::AllRecipientsRejected, nullptr, "RCPT TO"},
        goodbye_row_t{"recipients_all_4xx",
            authArgs() << "--reply"
                       << "RCPT:*=451",
            "TCP", "PLAIN", false, smtp_client_t::TemporaryFailure, nullptr, "RCPT TO"},
        goodbye_row_t{"recipients_refused_pipelined",
            authArgs() << "--pipelining"
                       << "--reply"
                       << "RCPT:*=550",
            "TCP", "PLAIN", false, smtp_client_t::AllRecipientsRejected, nullptr, "DATA"},
        goodbye_row_t{"data_refused",
            authArgs() << "--reply"
                       << "DATA=554",
            "TCP", "PLAIN", false, smtp_client_t::PermanentFailure, nullptr, "."}),
    [](::testing::TestParamInfo<goodbye_row_t> const& i) { return std::string(i.param.name); });

// --- time limits --------------------------------------------------------------------

struct limit_row_t {
    // A row that expects NoError leaves the stage empty, because the stage is compared only when
    // the send fails.
    const char* name;
    QStringList serverArgs;
    const char* conn;
    int connect, reply;  // the client's limits (the total is 20 s)
    smtp_client_t::SmtpError expected;
    const char* stage;              // the stage the error text names
    double minSeconds, maxSeconds;  // how long the send took
};

void PrintTo(limit_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_limits : public ::testing::TestWithParam<limit_row_t> {};

// Authentication is off in all rows, so no login exchange adds to the measured time. The error
// value tells that a limit struck, the stage tells where, and the duration tells which of the
// limits it was.
TEST_P(smtp_limits, each_limit_covers_its_own_wait) {
    limit_row_t const r = GetParam();
    smtp_peer_t peer(r.serverArgs);
    ASSERT_TRUE(peer.started());
    auto c = clientFor(peer, QString::fromLatin1(r.conn), QStringLiteral("NONE"));
    c->setTimeouts(r.connect, r.reply, 20);
    // The clock starts once the server is up, so the time its process needs to start is not
    // counted. What is measured is the whole call, goodbye included.
    QElapsedTimer clock;
    clock.start();
    c->connect_login_send(message());
    double const took = clock.elapsed() / 1000.0;
    EXPECT_EQ(c->getErrorValue(), static_cast<int>(r.expected)) << c->getErrorMessage().toStdString();
    if (r.expected != smtp_client_t::NoError) {
        // The closing parenthesis belongs to the pattern: "stage DATA)" does not match a longer
        // stage name that merely begins with DATA.
        EXPECT_TRUE(c->getErrorMessage().contains(QStringLiteral("stage %1)").arg(QLatin1String(r.stage))))
            << c->getErrorMessage().toStdString();
        EXPECT_TRUE(c->getErrorMessage().contains(QLatin1String("time limit"))) << c->getErrorMessage().toStdString();
    } else {
        // For the slow but working servers the message must have arrived, not just the call have
        // returned without an error.
        EXPECT_EQ(peer.messageCount(), 1);
    }
    // The lower bound shows that the delay took place and that the client did not give up early;
    // the upper bound shows that no longer limit was the one that ended the wait.
    EXPECT_GE(took, r.minSeconds);
    EXPECT_LE(took, r.maxSeconds);
}

// In ehlo_3s_late_starttls the client sends EHLO twice, before and after the TLS handshake, so two
// delays of 3 s make at least 6 s. That is more than the 5 s reply limit, which passes because it
// applies to each reply alone. In the silent DATA row 2 s of waiting and up to 2 s of goodbye make
// 4 s, and 5.5 leaves some slack. The silent handshake must end by 4.5 s, well before its 8 s
// reply limit.
INSTANTIATE_TEST_SUITE_P(table, smtp_limits,
    ::testing::Values(
        // The connect limit is not a limit on the greeting or EHLO replies.
        limit_row_t{"ehlo_3s_late", {"--delay", "EHLO=3"}, "TCP", 2, 5, smtp_client_t::NoError, "", 3, 10},
        limit_row_t{"ehlo_3s_late_starttls", tls("starttls", {"--delay", "EHLO=3"}), "STARTTLS", 2, 5,
            smtp_client_t::NoError, "", 6, 15},
        limit_row_t{"greeting_3s_late_ssl", tls("implicit", {"--delay", "GREETING=3"}), "SSL", 2, 5,
            smtp_client_t::NoError, "", 3, 10},
        // A server that never answers: the reply limit, plus at most the 2 s goodbye.
        limit_row_t{
            "silent_after_data_command", {"--delay", "DATA=3600"}, "TCP", 2, 2, smtp_client_t::Timeout, "DATA", 2, 5.5},
        limit_row_t{"silent_after_the_message", {"--delay", "END=3600"}, "TCP", 2, 2, smtp_client_t::Timeout,
            "message data", 2, 5.5},
        limit_row_t{
            "silent_after_mail", {"--delay", "MAIL=3600"}, "TCP", 2, 2, smtp_client_t::Timeout, "MAIL FROM", 2, 5.5},
        limit_row_t{"silent_ehlo", {"--delay", "EHLO=3600"}, "TCP", 5, 2, smtp_client_t::Timeout, "EHLO", 2, 4.5},
        // No TLS handshake at all: the connect limit, not the reply limit.
        limit_row_t{
            "silent_tls_handshake", {"--silent"}, "SSL", 2, 8, smtp_client_t::Timeout, "TLS handshake", 2, 4.5}),
    [](::testing::TestParamInfo<limit_row_t> const& i) { return std::string(i.param.name); });

// --- the certificate names the host ------------------------------------------------------

struct name_row_t {
    const char* host;
    const char* conn;
};

void PrintTo(name_row_t const& r, std::ostream* os) { *os << r.host << '/' << r.conn; }

class smtp_certificate_name : public ::testing::TestWithParam<name_row_t> {};

// A certificate from the right CA for another name only: refused whether
// the server is named by its address or by localhost.
TEST_P(smtp_certificate_name, another_name_is_refused) {
    name_row_t const r = GetParam();
    // The conversion to QByteArray makes this a comparison of text; two const char pointers would
    // be compared by address.
    bool const ssl = QByteArray(r.conn) == "SSL";
    smtp_peer_t peer(tls(ssl ? "implicit" : "starttls", authArgs() << "--wrong-name"));
    ASSERT_TRUE(peer.started());
    // clientFor() installs the peer's own CA, so the chain verifies and the name is left as the
    // only reason for a refusal.
    auto c = clientFor(peer, QString::fromLatin1(r.conn), QStringLiteral("PLAIN"));
    // This replaces the loopback address clientFor() has set. The port stays, so both spellings
    // reach the same server.
    c->setHost(QString::fromLatin1(r.host));
    EXPECT_FALSE(c->connect_login_send(message()));
    EXPECT_EQ(c->getErrorValue(), smtp_client_t::CertificateRejected) << c->getErrorMessage().toStdString();
    EXPECT_TRUE(c->getErrorMessage().contains(QLatin1String("stage TLS handshake")))
        << c->getErrorMessage().toStdString();
    // The refusal has to come before any login or envelope line. Checking the wire as well as the
    // error value shows that the password did not go out first.
    for (QString const& l : peer.clientLines())
        EXPECT_FALSE(l.startsWith(QLatin1String("AUTH")) || l.startsWith(QLatin1String("MAIL"))) << l.toStdString();
    EXPECT_EQ(peer.messageCount(), 0);
}

// The table crosses both spellings of the host with both ways into TLS, because a certificate is
// matched differently against an address than against a name.
INSTANTIATE_TEST_SUITE_P(table, smtp_certificate_name,
    ::testing::Values(name_row_t{"127.0.0.1", "STARTTLS"}, name_row_t{"localhost", "STARTTLS"},
        name_row_t{"127.0.0.1", "SSL"}, name_row_t{"localhost", "SSL"}),
    [](::testing::TestParamInfo<name_row_t> const& i) {
        // The dots of an address are not allowed in a GoogleTest name, so the joined text goes
        // through rowName().
        return rowName(QStringLiteral("%1_%2").arg(i.param.host, i.param.conn)).toStdString();
    });

// --- no proxy from the environment ------------------------------------------------------------

namespace {
// tests/socks_trap.py: a hostile proxy on loopback that records every connection.
class proxy_trap_t {
public:
    // If the script does not start, the port stays 0, and the test asserts on that before it
    // relies on the trap.
    proxy_trap_t() {
        if (peer_.start({QStringLiteral(LIBSMTP_TEST_DIR "/socks_trap.py"), QStringLiteral("--record"), record()}))
            port_ = peer_.waitForPort();
    }
    int port() const { return port_; }
    QString record() const { return dir_.filePath(QStringLiteral("proxy.log")); }
    // A record that cannot be opened reads as empty, just like a trap nobody connected to. The
    // result therefore means something only after port() has shown that the trap is running.
    QByteArray seen() const {
        QFile f(record());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    // The directory is declared before the process, so it exists when the constructor builds the
    // record path and is removed only after the process object is gone.
    QTemporaryDir dir_;
    peer_process_t peer_;
    int port_ = 0;
};
}  // namespace

// Every proxy variable points to a trap, then sends are made that must work without it. The proof
// has two halves: the messages arrive at the real server, and the trap's record stays empty.
TEST(smtp_client, no_proxy_from_the_environment_reaches_anything) {
    proxy_trap_t trap;
    ASSERT_GT(trap.port(), 0);
    smtp_peer_t peer(tls("starttls", authArgs()));
    ASSERT_TRUE(peer.started());
    // With the socks5h scheme the proxy resolves the host name itself, so even a name that is
    // unknown here would lead to a connection the trap records.
    QByteArray const proxy = "socks5h://127.0.0.1:" + QByteArray::number(trap.port());
    // libcurl looks at scheme-specific and general variables, and at lower and upper case for most
    // of them, so several spellings are set. Both servers are already running and are not affected
    // by the change.
    for (const char* name :
        {"ALL_PROXY", "all_proxy", "smtp_proxy", "SMTP_PROXY", "smtps_proxy", "https_proxy", "http_proxy"})
        qputenv(name, proxy);
    // An inherited exemption list could cover the loopback host and keep the proxy out of use for
    // that reason, and the test would then pass without proving anything.
    qunsetenv("NO_PROXY");
    qunsetenv("no_proxy");

    for (const char* conn : {"TCP", "STARTTLS"}) {
        auto c = clientFor(peer, QString::fromLatin1(conn), QStringLiteral("PLAIN"));
        EXPECT_TRUE(c->connect_login_send(message(QString::fromLatin1(conn)))) << c->getErrorMessage().toStdString();
    }
    EXPECT_EQ(peer.messageCount(), 2);

    // The password guard still looks at the address the name has, not at
    // the loopback proxy: refused, or the name does not resolve here.
    smtp_client_t remote(
        QStringLiteral("smtp.example.org"), 25, QStringLiteral("TCP"), QStringLiteral("client.example.org"));
    remote.setUser(kUser);
    remote.setPassword(kPassword);
    remote.setAuthMethod(QStringLiteral("PLAIN"));
    // The short limits keep the test from hanging on a network that swallows the lookup or the
    // connection.
    remote.setTimeouts(3, 3, 6);
    EXPECT_FALSE(remote.connect_login_send(message()));
    // Which of the two errors comes depends on the resolver of the machine running the test. Both
    // mean that the password was not sent.
    EXPECT_TRUE(remote.getErrorValue() == smtp_client_t::PlaintextPasswordRefused ||
                remote.getErrorValue() == smtp_client_t::NameLookupFailed)
        << remote.getErrorMessage().toStdString();
    // This is checked after all three attempts, so it covers the two deliveries and the refused
    // remote send together.
    EXPECT_TRUE(trap.seen().isEmpty()) << trap.seen().toStdString();
    EXPECT_EQ(peer.clientLines().filter(QStringLiteral("AUTH PLAIN")).size(), 2) << "no third login anywhere";
}

// --- refused before anything is sent, or by the name ---------------------------------------------

TEST(smtp_client, unknown_name_and_no_recipients) {
    smtp_peer_t peer(authArgs());
    ASSERT_TRUE(peer.started());
    auto c = clientFor(peer, QStringLiteral("TCP"), QStringLiteral("PLAIN"));
    // Only the recipients are taken away from an otherwise good message, so nothing else can
    // explain the refusal.
    email_message_t none = message();
    none.setDestinationTO({});
    EXPECT_FALSE(c->connect_login_send(none));
    EXPECT_EQ(c->getErrorValue(), smtp_client_t::NoRecipients);
    // Even a bare connection would have left the greeting in the dialogue, so an empty one shows
    // that the check comes before connecting.
    EXPECT_TRUE(peer.dialogue().isEmpty()) << peer.dialogue().toStdString();

    // The same client is used again on purpose: the error of the second call must replace
    // NoRecipients. The .invalid domain is reserved and does not resolve in the public DNS.
    c->setHost(QStringLiteral("no-such-host.invalid"));
    EXPECT_FALSE(c->connect_login_send(message()));
    EXPECT_EQ(c->getErrorValue(), smtp_client_t::NameLookupFailed) << c->getErrorMessage().toStdString();
    EXPECT_TRUE(c->getErrorMessage().contains(QLatin1String("no-such-host.invalid")));
}

// --- secrets a careless server quotes back -----------------------------------------------------------

struct echo_row_t {
    // serverArgs carries the password the server expects and password the one the client sends.
    // Rows where they differ are refused at login; rows where they agree need a --reply to be
    // refused.
    const char* name;
    const char* auth;
    QStringList serverArgs;  // besides --echo-auth
    const char* password;    // the client's
    smtp_client_t::SmtpError expected;
};

void PrintTo(echo_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_quoted_secrets : public ::testing::TestWithParam<echo_row_t> {};

// The server quotes every AUTH line it got (base64 and decoded) in its
// refusals, and later in a MAIL refusal: neither the password nor any
// base64 form of it reaches the error text, the log or a signal.
TEST_P(smtp_quoted_secrets, never_reach_texts_or_logs) {
    // A queued send and then a direct test() are made against the quoting server. Everything the
    // client let out is gathered into one string and searched for each encoded form of the secret.
    echo_row_t const r = GetParam();
    smtp_peer_t peer(QStringList{QStringLiteral("--echo-auth")} + r.serverArgs);
    ASSERT_TRUE(peer.started());
    QString const password = QString::fromLatin1(r.password);
    auto c = clientFor(peer, QStringLiteral("TCP"), QString::fromLatin1(r.auth), password);
    // Both the log watch and the signal spy have to be in place before the send, or its first
    // records and its outcome would be missed.
    log_watch_t logs;
    QSignalSpy delivered(c.get(), &smtp_client_t::delivered);
    test_sender_t engine;
    QObject::connect(&engine, SIGNAL(connect_login_send(email_message_t)), c.get(),
        SLOT(connect_login_send(email_message_t)), Qt::QueuedConnection);
    // The connection is queued, so emitting returns at once and the send runs when the client's
    // event loop picks it up. wait() below keeps an event loop running for that.
    emit engine.connect_login_send(message());
    ASSERT_TRUE(delivered.wait(20000));
    // The signal carries three values, as the tests read them: success at 0, the error value at 1
    // and the error text at 2.
    EXPECT_EQ(delivered.at(0).at(1).toInt(), static_cast<int>(r.expected))
        << delivered.at(0).at(2).toString().toStdString();
    // A second login through the direct path adds its own error text and log records to the
    // search. It may overwrite getErrorMessage(), which is why the text of the first send is taken
    // from the signal.
    c->test();
    QString const everything =
        delivered.at(0).at(2).toString() + QLatin1Char('\n') + c->getErrorMessage() + QLatin1Char('\n') + logs.text();
    // The server did quote them (else the test proves nothing).
    QByteArray const user = kUser.toUtf8(), secret = password.toUtf8();
    // The forms are the bare secret, its base64 as LOGIN sends it, the PLAIN response with its two
    // zero bytes, and the XOAUTH2 response. The zero bytes are built with QByteArray(1, '\0')
    // because a C string would end there. The octal \001 takes at most three digits, so the "a" of
    // "auth" after it is not swallowed as it would be after \x01.
    QList<QByteArray> forms{secret, secret.toBase64(),
        (QByteArray(1, '\0') + user + QByteArray(1, '\0') + secret).toBase64(),
        ("user=" + user + "\001auth=Bearer " + secret + "\001\001").toBase64()};
    // Only the server's lines are collected. The client's own AUTH lines hold these forms anyway
    // and would make the check below pass without any quoting.
    QByteArray said;
    for (QByteArray const& l : peer.dialogue().split('\n'))
        if (l.startsWith("S: ")) said += l;
    bool quoted = false;
    // One form is enough, since a mechanism puts only some of them on the wire.
    for (QByteArray const& f : forms) quoted = quoted || said.contains(f);
    EXPECT_TRUE(quoted) << said.toStdString();
    for (QByteArray const& f : forms) {
        EXPECT_FALSE(everything.contains(QString::fromLatin1(f)))
            << f.toStdString() << " in " << everything.toStdString();
        // Nor a piece of it: a server may quote only the start.
        EXPECT_FALSE(everything.contains(QString::fromLatin1(f.left(12)))) << everything.toStdString();
    }
    // This is the counterpart of the searches above: the gathered text must still say where the
    // failure happened, so blanking the whole message would not pass.
    EXPECT_TRUE(everything.contains(QLatin1String("at 127.0.0.1:"))) << everything.toStdString();
}

// The rows with a wrong password are quoted in the refusal of AUTH itself. In plain_501 the
// password is right and the 501 still counts as LoginDenied. In the last two rows the login
// succeeds and the secret comes back only in a later refusal.
INSTANTIATE_TEST_SUITE_P(table, smtp_quoted_secrets,
    ::testing::Values(echo_row_t{"plain_refused", "PLAIN", authArgs(), "wrong-Pa55word", smtp_client_t::LoginDenied},
        echo_row_t{"login_refused", "LOGIN", authArgs(), "wrong-Pa55word", smtp_client_t::LoginDenied},
        echo_row_t{"xoauth2_refused", "XOAUTH2", authArgs(), "wrong-t0ken-value", smtp_client_t::LoginDenied},
        echo_row_t{"plain_501", "PLAIN",
            authArgs() << "--reply"
                       << "AUTH=501",
            "s3cr3t-Pa55word", smtp_client_t::LoginDenied},
        echo_row_t{"plain_then_mail_refused", "PLAIN",
            authArgs() << "--reply"
                       << "MAIL=550",
            "s3cr3t-Pa55word", smtp_client_t::PermanentFailure},
        echo_row_t{"login_then_rcpt_refused", "LOGIN",
            authArgs() << "--reply"
                       << "RCPT:*=550",
            "s3cr3t-Pa55word", smtp_client_t::AllRecipientsRejected}),
    [](::testing::TestParamInfo<echo_row_t> const& i) { return std::string(i.param.name); });

// --- the host-name rule -------------------------------------------------------------------------------

struct host_row_t {
    QString host;
    bool valid;
};

void PrintTo(host_row_t const& r, std::ostream* os) { *os << r.host.toStdString(); }

class smtp_host_names : public ::testing::TestWithParam<host_row_t> {};

// The static check and a real call are compared against the same expectation, so the two cannot
// drift apart unnoticed.
TEST_P(smtp_host_names, one_rule_for_tool_and_library) {
    host_row_t const r = GetParam();
    EXPECT_EQ(smtp_client_t::isValidHostName(r.host), r.valid);
    // The send applies the same rule: an invalid name never reaches the network.
    smtp_client_t c(r.host, 25, QStringLiteral("TCP"), QStringLiteral("client.example.org"));
    // Without authentication no login setting can be the reason for an error.
    c.setAuthMethod(QStringLiteral("NONE"));
    c.setTimeouts(1, 1, 2);
    c.test();
    // The comparison works in both directions. A valid name may still fail to resolve or to
    // connect, and that passes as long as the error is not InvalidSettings.
    EXPECT_EQ(c.getErrorValue() == smtp_client_t::InvalidSettings, !r.valid) << c.getErrorMessage().toStdString();
}

// Among the refused rows, square brackets are accepted around a plain IPv6 address only, and the
// line break would otherwise let a host name carry an extra command. The last row has a label of
// 64 characters, one more than DNS allows. International names are valid both as written and in
// their xn-- form.
INSTANTIATE_TEST_SUITE_P(table, smtp_host_names,
    ::testing::Values(host_row_t{QStringLiteral("smtp.example.org"), true},
        host_row_t{QStringLiteral("localhost"), true}, host_row_t{QStringLiteral("b\u00fccher.invalid"), true},
        host_row_t{QStringLiteral("xn--bcher-kva.invalid"), true}, host_row_t{QStringLiteral("127.0.0.1"), true},
        host_row_t{QStringLiteral("::1"), true}, host_row_t{QStringLiteral("[::1]"), true},
        host_row_t{QStringLiteral("[2001:db8::7]"), true}, host_row_t{QStringLiteral("[IPv6:::1]"), false},
        host_row_t{QStringLiteral("[127.0.0.1]"), false}, host_row_t{QStringLiteral("mail server"), false},
        host_row_t{QStringLiteral("-mail.example"), false}, host_row_t{QStringLiteral("mail_1.example"), false},
        host_row_t{QStringLiteral("example.org."), false}, host_row_t{QStringLiteral("123.45"), false},
        host_row_t{QStringLiteral("fe80::1%eth0"), false}, host_row_t{QStringLiteral(""), false},
        host_row_t{QStringLiteral("127.0.0.1\r\nRSET"), false},
        host_row_t{QString(64, QLatin1Char('a')) + QStringLiteral(".example"), false}),
    [](::testing::TestParamInfo<host_row_t> const& i) {
        // The index keeps names unique after the replacing and the cut to 24 characters. It also
        // gives the empty host, at index 16, a usable name: "16_".
        return QStringLiteral("%1_%2").arg(i.index).arg(rowName(i.param.host).left(24)).toStdString();
    });

// --- a token source for XOAUTH2 ---------------------------------------------------------------------------

namespace {
class scripted_source_t : public smtp_token_source_t {
public:
    std::vector<token_t> answers;  // in order; the last one repeats
    std::vector<bool> asked;       // forceRefresh of every call
    // The call is recorded before the index is computed, so the count is at least 1. With two
    // answers the third call gives min(3, 2) - 1 = 1, the last one again. The list needs at least
    // one answer: with none the subtraction wraps around and at() throws.
    token_t accessToken(bool forceRefresh) override {
        asked.push_back(forceRefresh);
        token_t const t = answers.at(std::min(asked.size(), answers.size()) - 1);
        return t;
    }
    static token_t good(const char* bearer) {
        token_t t;
        t.ok = true;
        t.bearer = QString::fromLatin1(bearer);
        return t;
    }
    // ok keeps its default here. The value is one of the client's error codes, and the tests
    // expect the client to report it unchanged.
    static token_t bad(int value, const char* why) {
        token_t t;
        t.errorValue = value;
        t.message = QString::fromLatin1(why);
        return t;
    }
};
}  // namespace

struct token_row_t {
    const char* name;
    std::vector<smtp_token_source_t::token_t> answers;
    smtp_client_t::SmtpError expected;
    std::vector<bool> asked;  // the calls the source must see
    int logins;               // AUTH XOAUTH2 lines on the wire
};

void PrintTo(token_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_token_source : public ::testing::TestWithParam<token_row_t> {};

// The server accepts only one token as the password, so any other bearer is refused at login. The
// record of the source's calls and the AUTH lines on the wire together show that a refusal leads
// to one forced refresh and no more.
TEST_P(smtp_token_source, refreshed_once_when_refused) {
    token_row_t const r = GetParam();
    smtp_peer_t peer(
        {"--user", kUser, "--password", "fresh-token", "--mechs", "XOAUTH2", "--xoauth2-challenge", "--auth-required"});
    ASSERT_TRUE(peer.started());
    auto c = clientFor(peer, QStringLiteral("TCP"), QStringLiteral("XOAUTH2"), QString());
    // The pointer is shared, so the test can still read the recorded calls after handing the
    // source to the client.
    auto source = std::make_shared<scripted_source_t>();
    source->answers = r.answers;
    c->setTokenSource(source);
    bool const ok = c->connect_login_send(message());
    EXPECT_EQ(c->getErrorValue(), static_cast<int>(r.expected)) << c->getErrorMessage().toStdString();
    EXPECT_EQ(ok, r.expected == smtp_client_t::NoError);
    EXPECT_EQ(source->asked, r.asked);
    EXPECT_EQ(peer.clientLines().filter(QStringLiteral("AUTH XOAUTH2")).size(), r.logins);
    EXPECT_EQ(peer.messageCount(), ok ? 1 : 0);
    // With no login expected, the source has failed on its first call, and the client must not
    // even have connected.
    if (r.logins == 0) {
        EXPECT_TRUE(peer.dialogue().isEmpty()) << "nothing on the wire";
    } else {
        EXPECT_TRUE(peer.waitForDialogue("* close", 5000));
        // value(0) gives an empty session if none was logged, which then fails as a normal
        // expectation instead of reading out of range.
        EXPECT_TRUE(endsWithGoodbye(peer.sessions().value(0)));
    }
    EXPECT_FALSE(c->getErrorMessage().contains(QLatin1String("stale-token")));
}

// In refused_twice the source is asked with false, its token is refused, it is asked with true,
// and the second refusal is final: two logins and LoginDenied. In refresh_fails the second answer
// is an error, so only one login reaches the wire and the source's own error wins over
// LoginDenied.
INSTANTIATE_TEST_SUITE_P(table, smtp_token_source,
    ::testing::Values(
        token_row_t{"valid", {scripted_source_t::good("fresh-token")}, smtp_client_t::NoError, {false}, 1},
        token_row_t{"refused_then_refreshed",
            {scripted_source_t::good("stale-token"), scripted_source_t::good("fresh-token")}, smtp_client_t::NoError,
            {false, true}, 2},
        token_row_t{"refused_twice", {scripted_source_t::good("stale-token"), scripted_source_t::good("still-stale")},
            smtp_client_t::LoginDenied, {false, true}, 2},
        token_row_t{"source_fails", {scripted_source_t::bad(smtp_client_t::OAuthLoginRequired, "invalid_grant")},
            smtp_client_t::OAuthLoginRequired, {false}, 0},
        token_row_t{"refresh_fails",
            {scripted_source_t::good("stale-token"),
                scripted_source_t::bad(smtp_client_t::OAuthTokenFailed, "no access_token")},
            smtp_client_t::OAuthTokenFailed, {false, true}, 1}),
    [](::testing::TestParamInfo<token_row_t> const& i) { return std::string(i.param.name); });

// --- connections kept within a burst of queued sends -----------------------------------------------------------

class smtp_burst : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the spy goes first, then the client, then the engine
    // that signals it.
    test_sender_t engine;
    std::unique_ptr<smtp_client_t> client;
    std::unique_ptr<QSignalSpy> delivered;

    // Sends go through the engine's queued signal because only queued sends keep a connection.
    // Calling this again replaces both the client and the spy, so the count of outcomes starts
    // from zero.
    void attach(smtp_peer_t const& peer, QString const& conn = QStringLiteral("TCP"),
        QString const& auth = QStringLiteral("PLAIN")) {
        client = clientFor(peer, conn, auth);
        QObject::connect(&engine, SIGNAL(connect_login_send(email_message_t)), client.get(),
            SLOT(connect_login_send(email_message_t)), Qt::QueuedConnection);
        delivered = std::make_unique<QSignalSpy>(client.get(), &smtp_client_t::delivered);
    }
    // Sends one queued message and waits for its outcome.
    bool sendQueued(QString const& subject) {
        // The count is compared rather than relying on a single wait(), which would miss an
        // outcome that had already arrived. The loop gives up after 200 rounds of 100 ms, that is
        // 20 s, and the result is then false, just as for a failed send.
        int const before = delivered->count();
        emit engine.connect_login_send(message(subject));
        for (int i = 0; i < 200 && delivered->count() == before; ++i) delivered->wait(100);
        return delivered->count() > before && delivered->last().at(0).toBool();
    }
    // Counts the attempts to start a message, so a MAIL FROM the server refuses is included.
    static int transactions(QList<QByteArray> const& session) {
        return countStarting(clientLinesOf(session), "MAIL FROM");
    }
};

TEST_F(smtp_burst, one_connection_for_the_burst_then_quit_after_the_idle_time) {
    smtp_peer_t peer(tls("starttls", authArgs()));
    ASSERT_TRUE(peer.started());
    attach(peer, QStringLiteral("STARTTLS"));
    // Set before the first send, and long enough for the next message of the burst to arrive while
    // the connection is still held.
    client->setIdleSeconds(2);
    ASSERT_TRUE(sendQueued(QStringLiteral("one")));
    ASSERT_TRUE(sendQueued(QStringLiteral("two")));
    ASSERT_TRUE(sendQueued(QStringLiteral("three")));
    auto sessions = peer.sessions();
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_EQ(transactions(sessions[0]), 3);
    EXPECT_EQ(countStarting(clientLinesOf(sessions[0]), "AUTH "), 1) << "one login for the burst";
    EXPECT_EQ(peer.messageCount(), 3);
    // Quiet for the idle time: goodbye.
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(peer.waitForDialogue("* close", 8000));
    // The idle time is 2 s but only 1 s is demanded, because part of it may have passed before the
    // clock started. That is enough to tell a timed goodbye from one sent right after the last
    // message.
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_TRUE(endsWithGoodbye(peer.sessions().value(0)));
}

TEST_F(smtp_burst, a_settings_change_closes_the_idle_connection_and_opens_another) {
    smtp_peer_t peer(authArgs());
    ASSERT_TRUE(peer.started());
    attach(peer);
    ASSERT_TRUE(sendQueued(QStringLiteral("one")));
    client->setAuthMethod(QStringLiteral("LOGIN"));
    ASSERT_TRUE(peer.waitForDialogue("* close", 5000)) << "no client holds the old settings: closed at once";
    ASSERT_TRUE(sendQueued(QStringLiteral("two")));
    // Destroying the client gives up the last holder of these settings, so there is no need to
    // wait for the idle time.
    client.reset();  // the second one goes too
    // The third argument asks for the second close. The first one is already in the log and would
    // satisfy a plain wait at once.
    EXPECT_TRUE(peer.waitForDialogue("* close", 5000, 2));
    auto const sessions = peer.sessions();
    ASSERT_EQ(sessions.size(), 2);
    EXPECT_TRUE(endsWithGoodbye(sessions[0]));
    EXPECT_EQ(transactions(sessions[0]), 1);
    EXPECT_EQ(transactions(sessions[1]), 1);
    EXPECT_EQ(countStarting(clientLinesOf(sessions[1]), "AUTH LOGIN"), 1);
}

TEST_F(smtp_burst, a_client_with_the_same_settings_takes_the_idle_connection_over) {
    // The engine builds a new client after every change notice, settings
    // changed or not: the same settings keep the connection.
    smtp_peer_t peer(authArgs());
    ASSERT_TRUE(peer.started());
    attach(peer);
    ASSERT_TRUE(sendQueued(QStringLiteral("one")));
    // The old client is moved aside so that attach() does not destroy it: were it gone before the
    // new one existed, no client would hold the settings and the connection would be closed. It
    // must also be gone before the next send, since it is still connected to the engine and would
    // send the message a second time.
    auto old = std::move(client);
    attach(peer);
    old.reset();
    ASSERT_TRUE(sendQueued(QStringLiteral("two")));
    auto const sessions = peer.sessions();
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_EQ(transactions(sessions[0]), 2);
}

struct gave_up_row_t {
    const char* name;
    QStringList serverArgs;
};

void PrintTo(gave_up_row_t const& r, std::ostream* os) { *os << r.name; }

// The fixture already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class smtp_gave_up : public smtp_burst, public ::testing::WithParamInterface<gave_up_row_t> {};

// The server gave up on the kept connection - it closed it while idle, or
// refuses its next MAIL with 421: the next notification still goes, once.
TEST_P(smtp_gave_up, costs_no_failure_and_no_duplicate) {
    smtp_peer_t peer(authArgs() + GetParam().serverArgs);
    ASSERT_TRUE(peer.started());
    attach(peer);
    ASSERT_TRUE(sendQueued(QStringLiteral("one")));
    // The second send must start after the server has closed the connection, or this row would not
    // test that case. In the other row nothing closes in between, as the refusal comes only with
    // the next MAIL.
    if (GetParam().serverArgs.contains(QStringLiteral("--idle-timeout"))) {
        ASSERT_TRUE(peer.waitForDialogue("* close", 5000));
    }
    ASSERT_TRUE(sendQueued(QStringLiteral("two"))) << delivered->last().at(2).toString().toStdString();
    EXPECT_EQ(delivered->last().at(1).toInt(), 0);
    // Exactly two messages means that the retry neither lost the second one nor delivered it
    // twice. It is an ASSERT because the second message is parsed next.
    ASSERT_EQ(peer.messageCount(), 2);
    EXPECT_EQ(peer.parsed(2)["headers"].toObject()["Subject"].toArray().at(0).toString(), QStringLiteral("two"));
    // The kept connection is the first session, and the retry opened the second.
    EXPECT_EQ(peer.sessions().size(), 2);
}

// With a mail limit of 1 the first message uses up the connection, and the MAIL of the second one
// gets the 421.
INSTANTIATE_TEST_SUITE_P(table, smtp_gave_up,
    ::testing::Values(gave_up_row_t{"closed_while_idle", {"--idle-timeout", "1"}},
        gave_up_row_t{"refuses_the_next_mail", {"--mail-limit", "1"}}),
    [](::testing::TestParamInfo<gave_up_row_t> const& i) { return std::string(i.param.name); });

// These calls use one client with unchanged settings, the same conditions under which queued sends
// share a connection. Three direct calls must still give three complete sessions.
TEST(smtp_client, direct_calls_never_keep_a_connection) {
    smtp_peer_t peer(authArgs());
    ASSERT_TRUE(peer.started());
    auto c = clientFor(peer, QStringLiteral("TCP"), QStringLiteral("PLAIN"));
    ASSERT_TRUE(c->connect_login_send(message(QStringLiteral("one"))));
    ASSERT_TRUE(c->test());
    ASSERT_TRUE(c->connect_login_send(message(QStringLiteral("two"))));
    // All three closes are awaited, so the last session is complete before its end is checked.
    EXPECT_TRUE(peer.waitForDialogue("* close", 5000, 3));
    auto const sessions = peer.sessions();
    ASSERT_EQ(sessions.size(), 3);
    for (auto const& s : sessions) EXPECT_TRUE(endsWithGoodbye(s));
}
