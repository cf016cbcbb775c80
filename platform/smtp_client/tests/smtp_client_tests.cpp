// The SMTP client against the loopback receiver (tests/smtp_server.py on
// aiosmtpd); what was sent is read back with Python's email package.

#include "free_port.h"
#include "smtp_client_t.h"
#include "smtp_runtime_t.h"
#include "smtp_peer_t.h"
#include "test_sender_t.h"

#include "classlogs.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QSignalSpy>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <vector>

namespace {

// Has the form of an address because it also serves as the sender when a message has none, as
// sender_falls_back_to_user_name_then_fails checks.
const QString kUser = QStringLiteral("robot@example.org");
const QString kPassword = QStringLiteral("s3cr3t-Pa55");

// Collects the level 2 records of the logging facility during a test.
class log_watch_t {
public:
    // The observer captures this, so the object must stay where it is and must unregister itself.
    // Records logged before its construction are not seen.
    log_watch_t() {
        id_ = utility::logs::classlogs::getInstance()->addObserver([this](utility::logs::record_t const& r) {
            std::lock_guard<std::mutex> lock(m_);
            records_.push_back(r);
        });
    }
    ~log_watch_t() { utility::logs::classlogs::getInstance()->removeObserver(id_); }
    // Returns copies taken under the lock, so a test can go through them while further records
    // come in.
    std::vector<utility::logs::record_t> errors() {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<utility::logs::record_t> out;
        for (auto const& r : records_)
            if (r.level == 2) out.push_back(r);
        return out;
    }
    // Looks at records of all levels, unlike errors(), because a password must not turn up in a
    // harmless line either.
    bool anyContains(QString const& s) {
        std::lock_guard<std::mutex> lock(m_);
        for (auto const& r : records_)
            if (r.message.contains(s)) return true;
        return false;
    }

private:
    // Guards records_ between the observer's callback and the two readers.
    std::mutex m_;
    std::vector<utility::logs::record_t> records_;
    int id_ = 0;
};

email_message_t simpleMessage(QString const& subject = QStringLiteral("Hello"),
    QList<email_address_t> const& to = {email_address_t(QStringLiteral("one@example.org"), QStringLiteral("One"))}) {
    email_message_t m;
    m.setSubject(subject);
    m.setSender(email_address_t(QStringLiteral("alarm@example.org"), QStringLiteral("Alarm")));
    m.setDestinationTO(to);
    m.setBody(QStringLiteral("<html><body><h1>Title</h1><p>Body text</p></body></html>"));
    return m;
}

// Returns a client that should succeed against a matching receiver. Tests then spoil one setting
// at a time, so what they change is the only cause of a failure.
std::unique_ptr<smtp_client_t> clientFor(smtp_peer_t const& peer, QString const& conn, QString const& auth,
    QString const& user = kUser, QString const& password = kPassword) {
    auto c = std::make_unique<smtp_client_t>(
        QStringLiteral("127.0.0.1"), peer.port(), conn, QStringLiteral("client.example.org"));
    c->setCA(peer.caFile());
    c->setUser(user);
    c->setPassword(password);
    c->setAuthMethod(auth);
    c->setTimeouts(5, 5, 20);
    return c;
}

// Returns a fresh list on each call, which lets the tables append further options to it with <<.
QStringList authArgs() { return {QStringLiteral("--user"), kUser, QStringLiteral("--password"), kPassword}; }

// gtest allows only letters, digits and underscores in test names, so "CRAM-MD5" becomes
// "CRAM_MD5".
QString rowName(QString s) {
    for (QChar& c : s)
        if (!c.isLetterOrNumber()) c = QLatin1Char('_');
    return s;
}

}  // namespace

// --- every connection type with every authentication method ------------------

struct route_row_t {
    const char* conn;
    const char* auth;
    const char* serverTls;  // --tls of the receiver
    bool serverAuth;        // receiver offers AUTH
};

void PrintTo(route_row_t const& r, std::ostream* os) { *os << r.conn << '/' << r.auth; }

class smtp_routes : public ::testing::TestWithParam<route_row_t> {};

TEST_P(smtp_routes, sends_and_tests_login) {
    route_row_t const r = GetParam();
    QStringList args{QStringLiteral("--tls"), QString::fromLatin1(r.serverTls)};
    // A receiver with AUTH also insists on it, so a client that left out the login could not
    // deliver and the row would fail.
    if (r.serverAuth) args += authArgs() + QStringList{QStringLiteral("--auth-required")};
    smtp_peer_t peer(args);
    ASSERT_TRUE(peer.started());
    // Where the receiver offers no AUTH the client gets no credentials. With credentials the
    // outcome would be NoAuthOffered, as the no_auth_offered rows below show.
    auto c = clientFor(peer, QString::fromLatin1(r.conn), QString::fromLatin1(r.auth), r.serverAuth ? kUser : QString(),
        r.serverAuth ? kPassword : QString());

    EXPECT_TRUE(c->test()) << c->getErrorMessage().toStdString();
    EXPECT_EQ(c->getErrorValue(), 0);
    ASSERT_TRUE(c->connect_login_send(simpleMessage())) << c->getErrorMessage().toStdString();
    EXPECT_EQ(c->getErrorValue(), 0);
    EXPECT_TRUE(c->getErrorMessage().isEmpty());
    // test() came first and must not have left a message, so the count after the send is exactly
    // one.
    ASSERT_EQ(peer.messageCount(), 1);
    EXPECT_EQ(peer.envelope(1)["mail_from"].toString(), QStringLiteral("alarm@example.org"));
    EXPECT_EQ(peer.envelope(1)["ehlo"].toString(), QStringLiteral("client.example.org"));
    // Holds the lines of both sessions, first those of test() and then those of the send.
    QStringList const sent = peer.clientLines();
    bool const expectAuth = r.serverAuth && QByteArray(r.auth) != "NONE";
    bool sawAuth = false;
    for (QString const& l : sent) sawAuth = sawAuth || l.startsWith(QLatin1String("AUTH "));
    EXPECT_EQ(sawAuth, expectAuth);
    // With AUTO the client picks the mechanism, so the count is checked only for a named one.
    if (QByteArray(r.auth) != "AUTO" && expectAuth) {
        // test() and the send each log in once, with the chosen mechanism.
        EXPECT_EQ(sent.filter(QStringLiteral("AUTH ") + QString::fromLatin1(r.auth)).size(), 2);
    }
    EXPECT_TRUE(peer.clientLinesEndWithCrlf()) << peer.dialogue().toStdString();
    // STARTTLS: nothing but EHLO and STARTTLS before the upgrade.
    if (QByteArray(r.conn) == "STARTTLS") {
        // Finds the first STARTTLS, the one of the test() session. The assertion after it keeps a
        // missing command, index -1, from passing as an empty loop.
        int const tls = sent.indexOf(QStringLiteral("STARTTLS"));
        ASSERT_GE(tls, 0);
        for (int i = 0; i < tls; ++i) EXPECT_TRUE(sent[i].startsWith(QLatin1String("EHLO "))) << sent[i].toStdString();
    }
}

// Each connection type is paired with the receiver's matching TLS mode. NONE appears only with
// receivers that do not ask for a login.
INSTANTIATE_TEST_SUITE_P(table, smtp_routes,
    ::testing::Values(route_row_t{"TCP", "PLAIN", "none", true}, route_row_t{"TCP", "LOGIN", "none", true},
        route_row_t{"TCP", "CRAM-MD5", "none", true}, route_row_t{"TCP", "XOAUTH2", "none", true},
        route_row_t{"TCP", "AUTO", "none", true}, route_row_t{"TCP", "NONE", "none", false},
        route_row_t{"TCP", "AUTO", "none", false}, route_row_t{"STARTTLS", "PLAIN", "starttls", true},
        route_row_t{"STARTTLS", "AUTO", "starttls", true}, route_row_t{"STARTTLS", "XOAUTH2", "starttls", true},
        route_row_t{"SSL", "LOGIN", "implicit", true}, route_row_t{"SSL", "CRAM-MD5", "implicit", true},
        route_row_t{"SSL", "NONE", "implicit", false}),
    [](::testing::TestParamInfo<route_row_t> const& i) {
        // The last part is needed to keep names apart: TCP with AUTO occurs twice and gives
        // TCP_AUTO_auth and TCP_AUTO_open.
        return rowName(QStringLiteral("%1_%2_%3").arg(i.param.conn, i.param.auth, i.param.serverAuth ? "auth" : "open"))
            .toStdString();
    });

// --- failures: each gives its error value, its signal and its log line -------

struct failure_row_t {
    const char* name;
    QStringList serverArgs;
    const char* conn;
    const char* auth;
    smtp_client_t::SmtpError expected;
    // A short piece and not the whole message, often the server's reply code, so the wording
    // around it can change without touching the table.
    const char* inMessage;           // a text the error message must contain
    bool viaTest;                    // test() instead of a send
    // Set where the failure must come before the login. The check covers MAIL as well as AUTH, so
    // going on without a login fails too.
    bool noAuthOnWire;               // no AUTH line may reach the server
    // Has a default so that the rows using the right password can leave it out. It stands last
    // because aggregate initialization goes by position.
    const char* password = nullptr;  // instead of kPassword
};

void PrintTo(failure_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_failures : public ::testing::TestWithParam<failure_row_t> {};

TEST_P(smtp_failures, reports_error) {
    failure_row_t const r = GetParam();
    smtp_peer_t peer(r.serverArgs);
    ASSERT_TRUE(peer.started());
    // Also the text searched for in the error message and the log further down, so a wrong
    // password must not leak either.
    QString const password = r.password ? QString::fromLatin1(r.password) : kPassword;
    auto c = clientFor(peer, QString::fromLatin1(r.conn), QString::fromLatin1(r.auth), kUser, password);
    // Replaces the limits set by clientFor with shorter ones, so that the rows with a silent
    // server end soon.
    c->setTimeouts(2, 2, 6);
    // Set up after the receiver and the client, so that the single error record expected below can
    // only come from the call under test.
    log_watch_t logs;
    QSignalSpy errors(c.get(), &smtp_client_t::smtpError);

    bool const ok = r.viaTest ? c->test() : c->connect_login_send(simpleMessage());
    EXPECT_FALSE(ok);
    EXPECT_EQ(c->getErrorValue(), static_cast<int>(r.expected)) << c->getErrorMessage().toStdString();
    EXPECT_TRUE(c->getErrorMessage().contains(QString::fromLatin1(r.inMessage))) << c->getErrorMessage().toStdString();
    EXPECT_FALSE(c->getErrorMessage().contains(password));
    // Exactly one signal per failure. It is an ASSERT because the next line reads the first entry.
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).value<smtp_client_t::SmtpError>(), r.expected);
    EXPECT_EQ(peer.messageCount(), 0);
    // A failed send has to leave exactly one record of level 2 with the same text as
    // getErrorMessage(). For test() the number of records is not checked.
    if (!r.viaTest) {
        auto const records = logs.errors();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].message.contains(c->getErrorMessage()));
    }
    EXPECT_FALSE(logs.anyContains(password));
    if (r.noAuthOnWire) {
        for (QString const& l : peer.clientLines())
            EXPECT_FALSE(l.startsWith(QLatin1String("AUTH")) || l.startsWith(QLatin1String("MAIL"))) << l.toStdString();
    }
}

namespace {
// Puts the mode before the further options, so rows can write tls("implicit", authArgs() <<
// "--untrusted").
QStringList tls(const char* mode, QStringList more = {}) { return QStringList{QStringLiteral("--tls"), mode} + more; }
}  // namespace

// In "wrong_password_send" the receiver knows kPassword and the client gets "wrong", so AUTH does
// reach the wire, noAuthOnWire is false and 535 must appear in the message. "unknown_auth_text"
// shows that the settings are matched by case: "plain" is refused where "PLAIN" is valid.
INSTANTIATE_TEST_SUITE_P(table, smtp_failures,
    ::testing::Values(failure_row_t{"starttls_not_offered", authArgs(), "STARTTLS", "PLAIN",
                          smtp_client_t::StartTlsNotOffered, "STARTTLS", false, true},
        failure_row_t{"starttls_not_offered_test", authArgs(), "STARTTLS", "AUTO", smtp_client_t::StartTlsNotOffered,
            "STARTTLS", true, true},
        failure_row_t{"starttls_untrusted_cert", tls("starttls", authArgs() << "--untrusted"), "STARTTLS", "PLAIN",
            smtp_client_t::CertificateRejected, "certificate", false, true},
        failure_row_t{"ssl_untrusted_cert", tls("implicit", authArgs() << "--untrusted"), "SSL", "PLAIN",
            smtp_client_t::CertificateRejected, "certificate", true, true},
        failure_row_t{
            "ssl_to_plain_server", authArgs(), "SSL", "PLAIN", smtp_client_t::TlsHandshakeFailed, "TLS", true, true},
        failure_row_t{"wrong_password_send", authArgs(), "TCP", "PLAIN", smtp_client_t::LoginDenied, "535", false,
            false, "wrong"},
        failure_row_t{"wrong_password_test", tls("starttls", authArgs()), "STARTTLS", "LOGIN",
            smtp_client_t::LoginDenied, "535", true, false, "wrong"},
        failure_row_t{"wrong_token_xoauth2", authArgs(), "TCP", "XOAUTH2", smtp_client_t::LoginDenied, "535", true,
            false, "wrong"},
        failure_row_t{"no_auth_offered_test", {}, "TCP", "AUTO", smtp_client_t::NoAuthOffered,
            "offered no authentication", true, true},
        failure_row_t{"no_auth_offered_send", {}, "TCP", "PLAIN", smtp_client_t::NoAuthOffered,
            "offered no authentication", false, true},
        failure_row_t{"mechanism_not_offered",
            authArgs() << "--mechs"
                       << "PLAIN",
            "TCP", "CRAM-MD5", smtp_client_t::AuthMechanismUnavailable, "CRAM-MD5", true, true},
        failure_row_t{"ehlo_554",
            authArgs() << "--reply"
                       << "EHLO=554",
            "TCP", "PLAIN", smtp_client_t::PermanentFailure, "554", false, true},
        failure_row_t{"mail_451",
            authArgs() << "--reply"
                       << "MAIL=451",
            "TCP", "PLAIN", smtp_client_t::TemporaryFailure, "451", false, false},
        failure_row_t{"mail_550",
            authArgs() << "--reply"
                       << "MAIL=550",
            "TCP", "PLAIN", smtp_client_t::PermanentFailure, "550", false, false},
        failure_row_t{"rcpt_550_only_recipient",
            authArgs() << "--reply"
                       << "RCPT:one@example.org=550",
            "TCP", "PLAIN", smtp_client_t::AllRecipientsRejected, "one@example.org", false, false},
        failure_row_t{"data_554",
            authArgs() << "--reply"
                       << "DATA=554",
            "TCP", "PLAIN", smtp_client_t::PermanentFailure, "554", false, false},
        failure_row_t{"data_452",
            authArgs() << "--reply"
                       << "DATA=452",
            "TCP", "PLAIN", smtp_client_t::TemporaryFailure, "452", false, false},
        failure_row_t{"dropped_in_data", authArgs() << "--drop-in-data", "TCP", "PLAIN",
            smtp_client_t::ConnectionDropped, "message data", false, false},
        failure_row_t{
            "silent_server_send", {"--silent"}, "TCP", "PLAIN", smtp_client_t::Timeout, "time limit", false, true},
        failure_row_t{
            "silent_server_test", {"--silent"}, "STARTTLS", "PLAIN", smtp_client_t::Timeout, "time limit", true, true},
        failure_row_t{"unknown_connection_text", authArgs(), "TLS", "PLAIN", smtp_client_t::InvalidSettings, "\"TLS\"",
            false, true},
        failure_row_t{
            "unknown_auth_text", authArgs(), "TCP", "plain", smtp_client_t::InvalidSettings, "\"plain\"", true, true}),
    [](::testing::TestParamInfo<failure_row_t> const& i) { return std::string(i.param.name); });

// Failures decided before any connection: nothing reaches the server.
struct early_row_t {
    const char* name;
    const char* host;
    const char* conn;
    // Null and "" differ here: null keeps the CA from clientFor, while "" is passed to setCA and
    // is expected to end in CaFileMissing.
    const char* ca;  // nullptr: the right CA
    smtp_client_t::SmtpError expected;
};

void PrintTo(early_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_early_failures : public ::testing::TestWithParam<early_row_t> {};

TEST_P(smtp_early_failures, sends_nothing) {
    early_row_t const r = GetParam();
    // A working receiver runs although no row should reach it. Its empty record is what proves
    // that nothing was sent.
    smtp_peer_t peer(tls("starttls", authArgs()));
    ASSERT_TRUE(peer.started());
    auto c = clientFor(peer, QString::fromLatin1(r.conn), QStringLiteral("PLAIN"));
    c->setHost(QString::fromLatin1(r.host));
    if (r.ca) c->setCA(QString::fromLatin1(r.ca));
    QSignalSpy errors(c.get(), &smtp_client_t::smtpError);
    EXPECT_FALSE(c->connect_login_send(simpleMessage()));
    EXPECT_EQ(c->getErrorValue(), static_cast<int>(r.expected)) << c->getErrorMessage().toStdString();
    // Counted before test() is called, so it covers the send alone.
    EXPECT_EQ(errors.count(), 1);
    // Both entry points have to refuse the same settings with the same value.
    EXPECT_FALSE(c->test());
    EXPECT_EQ(c->getErrorValue(), static_cast<int>(r.expected));
    EXPECT_TRUE(peer.dialogue().isEmpty()) << peer.dialogue().toStdString();
}

INSTANTIATE_TEST_SUITE_P(table, smtp_early_failures,
    ::testing::Values(
        early_row_t{"ca_file_missing", "127.0.0.1", "STARTTLS", "/nonexistent/ca.pem", smtp_client_t::CaFileMissing},
        early_row_t{"ca_file_empty_name", "127.0.0.1", "SSL", "", smtp_client_t::CaFileMissing},
        early_row_t{
            "password_in_clear_to_remote", "192.0.2.7", "TCP", nullptr, smtp_client_t::PlaintextPasswordRefused},
        early_row_t{"host_with_line_break", "127.0.0.1\r\nRSET", "TCP", nullptr, smtp_client_t::InvalidSettings}),
    [](::testing::TestParamInfo<early_row_t> const& i) { return std::string(i.param.name); });

TEST(smtp_client, ca_file_from_environment_overrides_setCA) {
    smtp_peer_t peer(tls("implicit", authArgs()));
    ASSERT_TRUE(peer.started());
    auto c = clientFor(peer, QStringLiteral("SSL"), QStringLiteral("PLAIN"));
    // A path that cannot work, so success below is possible only if the variable takes precedence.
    c->setCA(QStringLiteral("/nonexistent/ca.pem"));
    // The environment is read where a runtime is made.
    qputenv("LIBSMTP_CA_FILE", peer.caFile().toLocal8Bit());
    // Takes in the variable's value at this point. The later qputenv therefore needs a second
    // runtime to have an effect.
    smtp_runtime_t trusting;
    c->setRuntime(trusting);
    EXPECT_TRUE(c->test()) << c->getErrorMessage().toStdString();
    qputenv("LIBSMTP_CA_FILE", (peer.certDir() + QStringLiteral("/other-ca.pem")).toLocal8Bit());
    smtp_runtime_t refusing;
    c->setRuntime(refusing);
    // The roles are now reversed: setCA names the right file and the environment another CA, and
    // the refusal shows that the environment still wins.
    c->setCA(peer.caFile());
    EXPECT_FALSE(c->test());
    EXPECT_EQ(c->getErrorValue(), smtp_client_t::CertificateRejected);
    // The environment belongs to the whole process, so runtimes made by later tests would
    // otherwise pick this value up.
    qunsetenv("LIBSMTP_CA_FILE");
}

TEST(smtp_client, closed_port_is_a_connect_failure) {
    // A port that was free a moment ago: bound, then closed.
    int const port = freePort();
    // Stops here if no port was found, so the connect failure below is not caused by an invalid
    // port number.
    ASSERT_GT(port, 0);
    // Without TLS and login neither a CA nor credentials are needed, which leaves the connection
    // as the only thing that can fail.
    smtp_client_t c(QStringLiteral("127.0.0.1"), port, QStringLiteral("TCP"), QString());
    c.setAuthMethod(QStringLiteral("NONE"));
    EXPECT_FALSE(c.test());
    EXPECT_EQ(c.getErrorValue(), smtp_client_t::ConnectFailed);
}

// --- recipients -----------------------------------------------------------------

TEST(smtp_client, one_rejected_recipient_does_not_stop_the_others) {
    // The reply rule is tied to one address, so the receiver accepts the others in the same
    // transaction.
    smtp_peer_t peer(authArgs() << "--reply"
                                << "RCPT:two@example.org=550");
    ASSERT_TRUE(peer.started());
    auto c = clientFor(peer, QStringLiteral("TCP"), QStringLiteral("PLAIN"));
    QSignalSpy errors(c.get(), &smtp_client_t::smtpError);
    email_message_t m =
        simpleMessage(QStringLiteral("three"), {email_address_t(QStringLiteral("one@example.org"), {}),
                                                   email_address_t(QStringLiteral("two@example.org"), {})});
    m.setDestinationCCN({email_address_t(QStringLiteral("three@example.org"), {})});
    // A partial delivery counts as success in the return value, while the error value, message and
    // signal still report the refused address. Callers that care about each recipient have to look
    // at both.
    EXPECT_TRUE(c->connect_login_send(m));
    EXPECT_EQ(c->getErrorValue(), smtp_client_t::SomeRecipientsRejected);
    EXPECT_TRUE(c->getErrorMessage().contains(QLatin1String("two@example.org")));
    EXPECT_TRUE(c->getErrorMessage().contains(QLatin1String("550")));
    EXPECT_FALSE(c->getErrorMessage().contains(QLatin1String("one@example.org")));
    EXPECT_EQ(errors.count(), 1);
    ASSERT_EQ(peer.messageCount(), 1);
    // Compared with its order: first the accepted TO address, then the hidden one, with the
    // refused address left out.
    EXPECT_EQ(peer.envelope(1)["rcpt_tos"].toArray(),
        QJsonArray({QStringLiteral("one@example.org"), QStringLiteral("three@example.org")}));
}

TEST(smtp_client, sender_falls_back_to_user_name_then_fails) {
    smtp_peer_t peer(authArgs());
    ASSERT_TRUE(peer.started());
    auto c = clientFor(peer, QStringLiteral("TCP"), QStringLiteral("PLAIN"));
    email_message_t m = simpleMessage();
    // An empty sender address makes the client use the user name, both in the envelope and in the
    // From header, as the two checks after the send show.
    m.setSender(email_address_t());
    ASSERT_TRUE(c->connect_login_send(m)) << c->getErrorMessage().toStdString();
    EXPECT_EQ(peer.envelope(1)["mail_from"].toString(), kUser);
    EXPECT_EQ(peer.parsed(1)["headers"].toObject()["From"].toArray().at(0).toString(), kUser);

    // A user name without a domain cannot stand in as an address, so the same message now fails,
    // and the message count stays at one.
    c->setUser(QStringLiteral("robot"));
    EXPECT_FALSE(c->connect_login_send(m));
    EXPECT_EQ(c->getErrorValue(), smtp_client_t::MissingSender);
    EXPECT_EQ(peer.messageCount(), 1);
}

TEST(smtp_client, empty_client_name_gives_host_name_never_localhost) {
    smtp_peer_t peer({});
    ASSERT_TRUE(peer.started());
    // The empty last argument is the client name. The connection goes to "localhost", so taking
    // over the server's name for EHLO would be caught below.
    smtp_client_t c(QStringLiteral("localhost"), peer.port(), QStringLiteral("TCP"), QString());
    c.setAuthMethod(QStringLiteral("NONE"));
    ASSERT_TRUE(c.connect_login_send(simpleMessage())) << c.getErrorMessage().toStdString();
    QString const ehlo = peer.envelope(1)["ehlo"].toString();
    EXPECT_FALSE(ehlo.isEmpty());
    // Compared in lower case, so "Localhost" would not slip through.
    EXPECT_NE(ehlo.toLower(), QStringLiteral("localhost"));
}

// --- what reaches the wire ---------------------------------------------------------

struct content_row_t {
    // Only the subject and the two display names vary. The addresses and the body are fixed in the
    // test, so a failing row points to the encoding of these texts.
    const char* name;
    QString subject;
    QString senderName;
    QString toName;
};

void PrintTo(content_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_content : public ::testing::TestWithParam<content_row_t> {};

TEST_P(smtp_content, round_trips_through_a_real_parser) {
    content_row_t const r = GetParam();
    smtp_peer_t peer(authArgs());
    ASSERT_TRUE(peer.started());
    auto c = clientFor(peer, QStringLiteral("TCP"), QStringLiteral("AUTO"));
    email_message_t m;
    m.setSubject(r.subject);
    m.setSender(email_address_t(QStringLiteral("alarm@example.org"), r.senderName));
    m.setDestinationTO({email_address_t(QStringLiteral("to@example.org"), r.toName)});
    // A hidden recipient must be in the envelope but in no header. The checks on header_names, on
    // the headers' JSON and on the lines after DATA all depend on it.
    m.setDestinationCCN({email_address_t(QStringLiteral("hidden@example.org"), QStringLiteral("Hidden"))});
    // Lines holding a single dot would end DATA early if not doubled, and the mixed \n, \r\n and
    // lone \r would be altered by an encoder that normalizes line ends. The HTML has to come back
    // unchanged.
    QString const html =
        QStringLiteral("<html><body><p>Grüße, ünïcødé ✓</p>\n.\n<p>.</p>\r\n.\rend &amp; more</body></html>");
    m.setBody(html);
    ASSERT_TRUE(c->connect_login_send(m)) << c->getErrorMessage().toStdString();
    ASSERT_EQ(peer.messageCount(), 1);
    QJsonObject const p = peer.parsed(1);
    QJsonObject const h = p["headers"].toObject();
    // The parser on the other side notes violations here. An empty list means that structure and
    // encodings were accepted as they are.
    EXPECT_TRUE(p["defects"].toArray().isEmpty()) << QJsonDocument(p["defects"].toArray()).toJson().toStdString();

    QStringList names;
    for (auto const& v : p["header_names"].toArray()) names << v.toString();
    // Sorted because the order of the headers is not under test. Comparing the whole list catches
    // a missing header as well as an extra one made from a line break in a subject or name.
    names.sort();
    EXPECT_EQ(names, QStringList({"Content-Type", "Date", "From", "MIME-Version", "Message-ID", "Subject", "To"}));
    auto header = [&](const char* n) { return h[QLatin1String(n)].toArray().at(0).toString(); };
    QString cleanSubject = r.subject;
    // Each CR and each LF becomes a blank of its own, so "Hi\r\nBcc" is expected with two blanks
    // between the words.
    cleanSubject.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    EXPECT_EQ(header("Subject"), cleanSubject);
    EXPECT_TRUE(header("From").contains(QStringLiteral("<alarm@example.org>")));
    // Accepts both forms of the header, with the address in angle brackets after a name or bare.
    EXPECT_TRUE(
        header("To").endsWith(QStringLiteral("<to@example.org>")) || header("To") == QLatin1String("to@example.org"));
    EXPECT_FALSE(QJsonDocument(h).toJson().contains("hidden@example.org"));
    EXPECT_EQ(p["content_type"].toString(), QStringLiteral("multipart/alternative"));
    EXPECT_EQ(p["html"].toString(), html);
    EXPECT_TRUE(p["text"].toString().contains(QStringLiteral("Grüße, ünïcødé ✓")));
    EXPECT_TRUE(p["text"].toString().contains(QStringLiteral("end & more")));
    EXPECT_EQ(peer.envelope(1)["rcpt_tos"].toArray().size(), 2);

    EXPECT_TRUE(peer.clientLinesEndWithCrlf()) << peer.dialogue().toStdString();
    // What the client sent: no header or command beyond the expected ones,
    // and only 7-bit text inside DATA.
    QStringList const lines = peer.clientLines();
    // Separates commands from content: the loops below apply the command pattern before this line
    // and the 7-bit check after it.
    int const data = lines.indexOf(QStringLiteral("DATA"));
    ASSERT_GE(data, 0);
    // Before DATA a line has to begin with an expected command or consist of base64 characters
    // only, as the answers within an AUTH exchange do.
    for (int i = 0; i < data; ++i)
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^(EHLO|AUTH|MAIL FROM|RCPT TO|[A-Za-z0-9+/=]+$)"))
                        .match(lines[i])
                        .hasMatch())
            << lines[i].toStdString();
    // One command for the visible and one for the hidden recipient. A third would mean that text
    // from a name had become a command.
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^RCPT TO:"))).size(), 2);
    for (int i = data + 1; i < lines.size(); ++i) {
        EXPECT_FALSE(lines[i].startsWith(QLatin1String("Bcc"), Qt::CaseInsensitive)) << lines[i].toStdString();
        for (QChar ch : lines[i]) ASSERT_LT(ch.unicode(), 0x80) << lines[i].toStdString();
    }
}

// "long_non_ascii" has 60 times 5 characters, 600 bytes in UTF-8, which is more than one encoded
// word can hold, so the subject must be split without cutting a character. "quotes_and_specials"
// has a subject that looks encoded already and must come back as typed.
INSTANTIATE_TEST_SUITE_P(table, smtp_content,
    ::testing::Values(content_row_t{"ascii", QStringLiteral("Alarm: door open"), QStringLiteral("Home Server"),
                          QStringLiteral("Ann")},
        content_row_t{"non_ascii", QStringLiteral("Störung im Wohnzimmer – 温度 ✓"), QStringLiteral("Jörg Müller"),
            QStringLiteral("Zoë 佐藤")},
        content_row_t{
            "long_non_ascii", QString(QStringLiteral("äöü€ ")).repeated(60), QStringLiteral("Ä"), QStringLiteral("ß")},
        content_row_t{"quotes_and_specials", QStringLiteral("=?UTF-8?B?SGk=?= \"q\" <x>"),
            QStringLiteral("Doe, \"Jim\" <j@x.y>"), QStringLiteral("a\\b")},
        content_row_t{"hostile_subject", QStringLiteral("Hi\r\nBcc: evil@attacker.example\r\n\r\nbody"),
            QStringLiteral("Home"), QStringLiteral("Ann")},
        content_row_t{"hostile_names", QStringLiteral("Hi"), QStringLiteral("Eve\r\nBcc: evil@attacker.example"),
            QStringLiteral("Ann\nRCPT TO:<evil@attacker.example>")}),
    [](::testing::TestParamInfo<content_row_t> const& i) { return std::string(i.param.name); });

// Addresses that are no addr-spec are refused before connecting.
using bad_address_row_t = std::pair<const char*, QString>;
void PrintTo(bad_address_row_t const& r, std::ostream* os) { *os << r.first; }

class smtp_bad_addresses : public ::testing::TestWithParam<bad_address_row_t> {};

TEST_P(smtp_bad_addresses, refused_before_connecting) {
    smtp_peer_t peer(authArgs());
    ASSERT_TRUE(peer.started());
    auto c = clientFor(peer, QStringLiteral("TCP"), QStringLiteral("PLAIN"));
    QString const bad = GetParam().second;
    // Puts the bad address in turn into the sender, the second TO entry and the hidden recipients.
    // The valid first TO entry makes sure that the check does not stop after one.
    for (int where = 0; where < 3; ++where) {
        email_message_t m = simpleMessage();
        if (where == 0) m.setSender(email_address_t(bad, {}));
        if (where == 1)
            m.setDestinationTO({email_address_t(QStringLiteral("ok@example.org"), {}), email_address_t(bad, {})});
        if (where == 2) m.setDestinationCCN({email_address_t(bad, {})});
        EXPECT_FALSE(c->connect_login_send(m));
        EXPECT_EQ(c->getErrorValue(), smtp_client_t::InvalidAddress);
        // The message has to quote the address unchanged, line breaks included, so the user can
        // tell which entry was meant.
        EXPECT_TRUE(c->getErrorMessage().contains(bad)) << c->getErrorMessage().toStdString();
    }
    // Checked after all three rounds with the same client, so a connection made in any of them
    // would show.
    EXPECT_TRUE(peer.dialogue().isEmpty()) << peer.dialogue().toStdString();
}

// Each row breaks one rule of an address, which makes a failure easy to place. The first two would
// extend the SMTP command line if the text were put between the angle brackets unchecked.
INSTANTIATE_TEST_SUITE_P(table, smtp_bad_addresses,
    ::testing::Values(
        std::make_pair("crlf_command", QStringLiteral("a@example.org>\r\nRCPT TO:<evil@attacker.example")),
        std::make_pair("esmtp_parameter", QStringLiteral("a@example.org> NOTIFY=NEVER")),
        std::make_pair("angle", QStringLiteral("<a@example.org>")),
        std::make_pair("space", QStringLiteral("a b@example.org")),
        std::make_pair("no_local_part", QStringLiteral("@example.org")),
        std::make_pair("no_domain", QStringLiteral("a@")),
        std::make_pair("double_dot", QStringLiteral("a..b@example.org")),
        std::make_pair("bad_label", QStringLiteral("a@-example.org")),
        std::make_pair("non_ascii", QStringLiteral("jörg@example.org")),
        std::make_pair("two_at", QStringLiteral("a@b@example.org"))),
    [](auto const& i) { return std::string(i.param.first); });

TEST(smtp_client, message_of_several_hundred_kib) {
    smtp_peer_t peer(authArgs());
    ASSERT_TRUE(peer.started());
    auto c = clientFor(peer, QStringLiteral("TCP"), QStringLiteral("PLAIN"));
    email_message_t m = simpleMessage();
    QString html = QStringLiteral("<html><body>");
    // A paragraph takes 26 bytes in UTF-8 plus the digits of i. That makes 312,000 + 48,890 =
    // 360,890 bytes, above the 307,200 required below.
    for (int i = 0; i < 12000; ++i) html += QStringLiteral("<p>Zeile %1 – Grüße</p>\n").arg(i);
    html += QStringLiteral("</body></html>");
    ASSERT_GT(html.toUtf8().size(), 300 * 1024);
    m.setBody(html);
    ASSERT_TRUE(c->connect_login_send(m)) << c->getErrorMessage().toStdString();
    EXPECT_EQ(peer.parsed(1)["html"].toString(), html);
}

// --- asynchronous use: reached through a signal ----------------------------------

TEST(smtp_client, queued_calls_return_at_once_and_report_in_order) {
    smtp_peer_t peer(authArgs() << "--reply"
                                << "RCPT:bad@example.org=550");
    ASSERT_TRUE(peer.started());
    auto c = clientFor(peer, QStringLiteral("TCP"), QStringLiteral("PLAIN"));
    test_sender_t engine;
    // The old connection syntax resolves the names at run time, so a changed signature shows up as
    // a failed connection and not as a compile error. Queued, the slot runs from the event loop
    // with a stored copy of the message.
    QObject::connect(&engine, SIGNAL(connect_login_send(email_message_t)), c.get(),
        SLOT(connect_login_send(email_message_t)), Qt::QueuedConnection);
    QSignalSpy delivered(c.get(), &smtp_client_t::delivered);
    QSignalSpy errors(c.get(), &smtp_client_t::smtpError);
    // The three emits only post events. No transfer can start before the loop further down runs
    // the event loop.
    emit engine.connect_login_send(simpleMessage(QStringLiteral("first")));
    emit engine.connect_login_send(
        simpleMessage(QStringLiteral("second"), {email_address_t(QStringLiteral("bad@example.org"), {})}));
    emit engine.connect_login_send(simpleMessage(QStringLiteral("third")));
    // A timer of the client's thread keeps firing while the transfers run.
    int ticks = 0;
    // Its ticks are the proof that the slot does not block: if each transfer ran to its end inside
    // the slot, the timer could hardly fire in between.
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(1);
    // wait() runs the event loop and returns at the next signal or after 100 ms, so 300 rounds
    // bound the test at about 30 seconds.
    for (int i = 0; i < 300 && delivered.count() < 3; ++i) delivered.wait(100);
    ASSERT_EQ(delivered.count(), 3);
    EXPECT_GT(ticks, 1);
    EXPECT_TRUE(delivered.at(0).at(0).toBool());
    EXPECT_FALSE(delivered.at(1).at(0).toBool());
    // The signal carries success, error value and message in this order. The values are read from
    // the signal and not from the client, whose state may already belong to a later transfer.
    EXPECT_EQ(delivered.at(1).at(1).toInt(), smtp_client_t::AllRecipientsRejected);
    EXPECT_TRUE(delivered.at(1).at(2).toString().contains(QLatin1String("bad@example.org")));
    EXPECT_TRUE(delivered.at(2).at(0).toBool());
    EXPECT_EQ(errors.count(), 1);
    // The second message lost its only recipient, so the receiver holds two, and its number 2 is
    // the one called "third".
    ASSERT_EQ(peer.messageCount(), 2);
    EXPECT_EQ(peer.parsed(1)["headers"].toObject()["Subject"].toArray().at(0).toString(), QStringLiteral("first"));
    EXPECT_EQ(peer.parsed(2)["headers"].toObject()["Subject"].toArray().at(0).toString(), QStringLiteral("third"));
}

TEST(smtp_client, released_during_a_transfer_still_delivers_what_it_was_given) {
    // The delay keeps the first transfer under way while the client is deleted below.
    smtp_peer_t peer(authArgs() << "--delay-data"
                                << "1");
    ASSERT_TRUE(peer.started());
    log_watch_t logs;
    test_sender_t engine;
    {
        // Ownership leaves the unique_ptr because deleteLater() destroys the object. Keeping both
        // would delete it twice.
        auto* c = clientFor(peer, QStringLiteral("TCP"), QStringLiteral("PLAIN")).release();
        QObject::connect(&engine, SIGNAL(connect_login_send(email_message_t)), c,
            SLOT(connect_login_send(email_message_t)), Qt::QueuedConnection);
        emit engine.connect_login_send(simpleMessage(QStringLiteral("one")));
        // "x@" has no domain, so this message fails without being sent. It sits between two good
        // ones to show that a failure does not end the queue after the client is gone.
        emit engine.connect_login_send(
            simpleMessage(QStringLiteral("two"), {email_address_t(QStringLiteral("x@"), {})}));
        emit engine.connect_login_send(simpleMessage(QStringLiteral("three")));
        QCoreApplication::processEvents();  // the slot runs, the first transfer starts
        c->deleteLater();
        // Delivers the pending deletion at once, so the client no longer exists when the wait
        // below begins.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Static, because there is no client left to ask. It must return true, otherwise the counts
    // below would be taken too early.
    EXPECT_TRUE(smtp_client_t::waitForPendingTransfers(60000));
    QCoreApplication::processEvents();
    EXPECT_EQ(peer.messageCount(), 2);
    auto const records = logs.errors();
    // With the client gone no signal can report the bad address, so the log record is the one
    // trace left of it.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].message.contains(QLatin1String("x@")));
}

// --- the text part's transfer encoding ---------------------------------------------

struct text_row_t {
    // Used by the generator at the end of the table as the test's name, with the same limits as in
    // the other tables.
    const char* name;
    QString html;
    QString text;  // the text part as Python's email package decodes it
};

void PrintTo(text_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_text_part : public ::testing::TestWithParam<text_row_t> {};

// The whole decoded text part, not a substring: a broken soft line break,
// an unencoded '=' or a doubled dot changes it.
TEST_P(smtp_text_part, decodes_to_the_rendering) {
    text_row_t const r = GetParam();
    smtp_peer_t peer(authArgs());
    ASSERT_TRUE(peer.started());
    auto c = clientFor(peer, QStringLiteral("TCP"), QStringLiteral("AUTO"));
    email_message_t m = simpleMessage();
    m.setBody(r.html);
    ASSERT_TRUE(c->connect_login_send(m)) << c->getErrorMessage().toStdString();
    // Makes sure there is exactly one message before message 1 is read back.
    ASSERT_EQ(peer.messageCount(), 1);
    QJsonObject const p = peer.parsed(1);
    EXPECT_TRUE(p["defects"].toArray().isEmpty()) << QJsonDocument(p["defects"].toArray()).toJson().toStdString();
    EXPECT_EQ(p["text"].toString(), r.text);
    // Both parts are compared in full, so a change that mends the text part at the expense of the
    // HTML part is noticed.
    EXPECT_EQ(p["html"].toString(), r.html);
}

// An encoded line may hold 76 characters including the '=' of a soft break. In
// "blank_before_a_soft_break" 74 letters and the blank fill 75 columns, so the break falls right
// after the blank. In "non_ascii_across_a_soft_break" 70 letters leave 6 columns, just the length
// of "ä" encoded, with no room for the '='.
INSTANTIATE_TEST_SUITE_P(table, smtp_text_part,
    ::testing::Values(text_row_t{"long_line_soft_breaks",
                          QStringLiteral("<p>") + QString(300, QLatin1Char('x')) + QStringLiteral("</p>"),
                          QString(300, QLatin1Char('x')) + QLatin1Char('\n')},
        text_row_t{"equals_signs_at_every_column",
            QStringLiteral("<p>") + QStringLiteral("a=b=").repeated(40) + QStringLiteral("</p>"),
            QStringLiteral("a=b=").repeated(40) + QLatin1Char('\n')},
        text_row_t{"lone_dots_and_leading_dots", QStringLiteral("<p>.</p><p>.hidden</p><p>..</p>"),
            QStringLiteral(".\n.hidden\n..\n")},
        text_row_t{"non_ascii_across_a_soft_break",
            QStringLiteral("<p>") + QString(70, QLatin1Char('y')) + QStringLiteral("äöü€✓</p>"),
            QString(70, QLatin1Char('y')) + QStringLiteral("äöü€✓\n")},
        text_row_t{"blank_before_a_soft_break",
            QStringLiteral("<p>") + QString(74, QLatin1Char('z')) + QStringLiteral(" tail</p>"),
            QString(74, QLatin1Char('z')) + QStringLiteral(" tail\n")}),
    [](::testing::TestParamInfo<text_row_t> const& i) { return std::string(i.param.name); });
