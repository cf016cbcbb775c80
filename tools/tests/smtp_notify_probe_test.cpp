// smtp-notify probe against the loopback receiver: what it reports of a
// STARTTLS server it can log in to, and the stage and error of each way it
// can fail. The certificate's fingerprint is checked against what openssl
// says of the server's certificate file.

#include "free_port.h"
#include "loopback_smtp_t.h"
#include "tool_fixture_t.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

namespace {

// The loopback server is started with this account in both tests, and the tool is configured with
// the same user, so a login can be refused only over the password.
const QString kAccount = QStringLiteral("panel@example.org");
// The table below spells this password out again, because its rows hold plain C strings. Change
// both together, or the rows that expect an accepted password end in LoginDenied.
const QString kRight = QStringLiteral("Right-Pa55word");

// One server setup, the settings the tool gets for it, and the outcome expected. Rows are filled
// by position, so a new field in the middle shifts the values of each row below.
struct probe_row_t {
    char const* name;
    QStringList serverOptions;  // besides the account
    // Goes to settings set --connection and has to suit the --tls option in serverOptions:
    // STARTTLS with starttls, SSL with implicit, TCP with no --tls at all.
    char const* connection;
    // What the tool is given; the server keeps kRight, so a different value here is what produces
    // the 535 row.
    char const* password;
    char const* caFile;  // in the server's certificate folder; "": none given
    bool stopServer;     // probe a port where nothing listens
    // The last stage reached, compared exactly. A successful probe has one too: AUTH, since the
    // login is its final step.
    char const* stage;
    // "NoError" also switches the shared assertions: it decides the exit status, the ok field and
    // whether message must be empty.
    char const* errorName;
    // Assertions for this row alone, run after the shared ones. It is called without a test for
    // empty, so each row needs one; an empty std::function would throw.
    std::function<void(QJsonObject const&, loopback_smtp_t const&)> check;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// probe_row_t. Without it a failing row is printed as raw bytes.
void PrintTo(probe_row_t const& row, std::ostream* os) { *os << row.name; }

class probe_test : public tool_fixture_t, public ::testing::WithParamInterface<probe_row_t> {};

// Independent source for the expected fingerprint. openssl prints a label, an equals sign and the
// digest; section(…, 1) keeps what follows the first equals sign, so "sha256 Fingerprint=AB:CD"
// gives "AB:CD". The tool must therefore report the same colon-separated capitals. If openssl
// cannot be run the result is empty.
QString opensslFingerprint(QString const& pem) {
    QProcess p;
    p.start(QStringLiteral("openssl"), {"x509", "-noout", "-fingerprint", "-sha256", "-in", pem});
    p.waitForFinished(10000);
    return QString::fromLatin1(p.readAllStandardOutput()).trimmed().section(QLatin1Char('='), 1);
}

}  // namespace

TEST_P(probe_test, reports_the_server_or_the_failing_stage) {
    probe_row_t const row = GetParam();
    loopback_smtp_t server;
    // certDir() is read while the arguments are built, before the server runs. The row's options
    // come after the shared ones.
    ASSERT_TRUE(server.start(
        QStringList{"--user", kAccount, "--password", kRight, "--cert-dir", server.certDir()} + row.serverOptions));
    // Even the row that wants no server starts one first: this yields a real port, which refuses
    // connections once the server is stopped.
    int const port = server.port();
    if (row.stopServer) server.stop();
    QProcessEnvironment env = environment();
    // Only settings set is handed this environment. The probes below run without it, so they log
    // in with what was stored.
    env.insert("SMTP_NOTIFY_PASSWORD", row.password);
    // Fixing the mechanism to PLAIN is what lets the rows expect that name in the login report,
    // whatever else the server offers.
    ASSERT_EQ(run({"settings", "set", "--server", "127.0.0.1", "--port", QString::number(port), "--user", kAccount,
                      "--connection", row.connection, "--auth", "PLAIN"},
                  {}, &env)
                  .status,
        0);
    // Recipients stored: the probe still sends no mail.
    ok({"recipients", "add", "ops@example.org"});
    QStringList args{"probe", "--json"};
    // Tests the first character, so "" adds no option, while "ca.pem" becomes a path in this
    // server's own certificate folder.
    if (*row.caFile) args << "--ca-file" << server.certDir() + "/" + row.caFile;
    tool_result_t const r = run(args);
    // From here on this variable hides the ok() helper called above, so any further use of the
    // helper has to come before it.
    bool const ok = QLatin1String(row.errorName) == QLatin1String("NoError");
    EXPECT_EQ(r.status, ok ? 0 : 1) << r.err.toStdString();
    QStringList const lines = r.out.split('\n', Qt::SkipEmptyParts);
    // Fatal on purpose: lines[0] is read next. With --json the whole report is a single line.
    ASSERT_EQ(lines.size(), 1) << r.out.toStdString();
    QJsonObject const o = QJsonDocument::fromJson(lines[0].toUtf8()).object();
    EXPECT_EQ(o.value("ok").toBool(), ok);
    EXPECT_EQ(o.value("stage").toString(), QLatin1String(row.stage)) << lines[0].toStdString();
    EXPECT_EQ(o.value("error_name").toString(), QLatin1String(row.errorName)) << lines[0].toStdString();
    EXPECT_EQ(o.value("message").toString().isEmpty(), ok);
    if (!row.stopServer) {
        EXPECT_TRUE(server.messages().isEmpty()) << "a probe sends no mail";
        // QUIT is required only of a successful probe. A failed one may have no session left to
        // close, for instance after a rejected TLS handshake.
        EXPECT_TRUE(server.dialogue().contains("QUIT") || !ok) << server.dialogue().toStdString();
    }
    row.check(o, server);
    // The text form says the same in its last line.
    args.removeAll("--json");
    // A second complete probe, so the server sees another connection and has to fail the same way.
    // The error number is taken from the JSON report: for the 535 row the last line is "result:
    // failed at stage AUTH: 14 LoginDenied".
    tool_result_t const text = run(args);
    EXPECT_EQ(text.status, r.status);
    EXPECT_TRUE(text.out.endsWith(ok ? QStringLiteral("result: ok\n")
                                     : QStringLiteral("result: failed at stage %1: %2 %3\n")
                                           .arg(row.stage)
                                           .arg(o.value("error").toInt())
                                           .arg(row.errorName)))
        << text.out.toStdString();
}

// The lambda at the end turns each row's name into the test's suffix, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(table, probe_test,
    ::testing::Values(probe_row_t{"starttls_login_accepted", {"--tls", "starttls", "--pipelining"}, "STARTTLS",
                          "Right-Pa55word", "ca.pem", false, "AUTH", "NoError",
                          [](QJsonObject const& o, loopback_smtp_t const& server) {
                              EXPECT_EQ(o.value("address").toString(), QStringLiteral("127.0.0.1"));
                              EXPECT_EQ(o.value("port").toInt(), server.port());
                              EXPECT_EQ(o.value("greeting_code").toInt(), 220);
                              EXPECT_TRUE(o.value("pipelining").toBool());
                              EXPECT_TRUE(o.value("8bitmime").toBool());
                              EXPECT_FALSE(o.value("smtputf8").toBool());
                              EXPECT_GT(o.value("size").toDouble(), 0);
                              // After STARTTLS: the second EHLO's capabilities.
                              EXPECT_FALSE(o.value("starttls").toBool());
                              EXPECT_TRUE(o.value("auth_mechanisms").toArray().contains(QStringLiteral("PLAIN")));
                              QJsonObject const tls = o.value("tls").toObject();
                              EXPECT_TRUE(tls.value("established").toBool());
                              // Matching the prefix accepts both TLSv1.2 and TLSv1.3, so the
                              // result does not hang on which one the two sides negotiate.
                              EXPECT_TRUE(tls.value("version").toString().startsWith("TLSv1."))
                                  << tls.value("version").toString().toStdString();
                              EXPECT_FALSE(tls.value("cipher").toString().isEmpty());
                              QJsonObject const cert = tls.value("certificate").toObject();
                              EXPECT_EQ(cert.value("subject").toString(), QStringLiteral("CN=127.0.0.1"));
                              EXPECT_EQ(cert.value("issuer").toString(), QStringLiteral("CN=libsmtp test ca"));
                              // A comparison of texts, which follows time only while the dates are
                              // written from the year down in fixed width.
                              EXPECT_LT(cert.value("not_before").toString(), cert.value("not_after").toString());
                              EXPECT_EQ(cert.value("sha256").toString(),
                                  opensslFingerprint(server.certDir() + "/server.pem"));
                              EXPECT_TRUE(cert.value("trusted").toBool());
                              EXPECT_TRUE(cert.value("name_matches").toBool());
                              EXPECT_EQ(cert.value("ca_source").toString(), server.certDir() + "/ca.pem");
                              QJsonObject const login = o.value("login").toObject();
                              EXPECT_EQ(login.value("mechanism").toString(), QStringLiteral("PLAIN"));
                              EXPECT_EQ(login.value("code").toInt(), 235);
                              EXPECT_EQ(login.value("outcome").toString(), QStringLiteral("accepted"));
                          }},
        probe_row_t{"connect_refused", {}, "TCP", "Right-Pa55word", "", true, "connect", "ConnectFailed",
            [](QJsonObject const& o, loopback_smtp_t const&) {
                // isNull() is false for a missing key, so the report must carry "address" with an
                // explicit null; the same goes for "tls" below.
                EXPECT_TRUE(o.value("address").isNull());
                EXPECT_EQ(o.value("greeting_code").toInt(), 0);
                EXPECT_TRUE(o.value("tls").isNull());
            }},
        probe_row_t{"greeting_554", {"--reply", "GREETING=554"}, "TCP", "Right-Pa55word", "", false, "greeting",
            "PermanentFailure",
            [](QJsonObject const& o, loopback_smtp_t const&) {
                EXPECT_EQ(o.value("address").toString(), QStringLiteral("127.0.0.1"));
                EXPECT_EQ(o.value("greeting_code").toInt(), 554);
                // Distinct from "refused": the server turned the client away at the greeting,
                // before a password could be tried.
                EXPECT_EQ(o.value("login").toObject().value("outcome").toString(), QStringLiteral("not_reached"));
            }},
        // A CA that does not vouch for the server: the certificate is still shown.
        probe_row_t{"starttls_untrusted_certificate", {"--tls", "starttls"}, "STARTTLS", "Right-Pa55word",
            "other-ca.pem", false, "TLS handshake", "CertificateRejected",
            [](QJsonObject const& o, loopback_smtp_t const& server) {
                QJsonObject const tls = o.value("tls").toObject();
                EXPECT_FALSE(tls.value("established").toBool());
                QJsonObject const cert = tls.value("certificate").toObject();
                EXPECT_EQ(cert.value("subject").toString(), QStringLiteral("CN=127.0.0.1"));
                EXPECT_EQ(cert.value("sha256").toString(), opensslFingerprint(server.certDir() + "/server.pem"));
                EXPECT_FALSE(cert.value("trusted").toBool());
                EXPECT_FALSE(cert.value("verify_error").toString().isEmpty());
                EXPECT_EQ(cert.value("ca_source").toString(), server.certDir() + "/other-ca.pem");
                // The password in this row is right, so code 0 means that no login reply came, not
                // that one was refused.
                EXPECT_EQ(o.value("login").toObject().value("code").toInt(), 0);
            }},
        // Vouched for, but for another name: trusted, and the name does not match.
        probe_row_t{"implicit_tls_wrong_name", {"--tls", "implicit", "--wrong-name"}, "SSL", "Right-Pa55word", "ca.pem",
            false, "TLS handshake", "CertificateRejected",
            [](QJsonObject const& o, loopback_smtp_t const&) {
                QJsonObject const cert = o.value("tls").toObject().value("certificate").toObject();
                EXPECT_EQ(cert.value("subject").toString(), QStringLiteral("CN=other.invalid"));
                EXPECT_TRUE(cert.value("trusted").toBool());
                EXPECT_FALSE(cert.value("name_matches").toBool());
            }},
        probe_row_t{"starttls_auth_535", {"--tls", "starttls"}, "STARTTLS", "Wrong-Pa55word", "ca.pem", false, "AUTH",
            "LoginDenied",
            [](QJsonObject const& o, loopback_smtp_t const&) {
                // Shows that the TLS stage passed, which leaves the password as the cause of the
                // failure.
                EXPECT_TRUE(o.value("tls").toObject().value("certificate").toObject().value("trusted").toBool());
                QJsonObject const login = o.value("login").toObject();
                EXPECT_EQ(login.value("mechanism").toString(), QStringLiteral("PLAIN"));
                EXPECT_EQ(login.value("code").toInt(), 535);
                EXPECT_EQ(login.value("outcome").toString(), QStringLiteral("refused"));
            }}),
    [](auto const& info) { return std::string(info.param.name); });

// test --login-only checks what probe checks and sends nothing, also with
// recipients stored; test --to sends the test e-mail to that address only.
TEST_F(tool_fixture_t, test_login_only_and_to_one_address) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start({"--user", kAccount, "--password", kRight}));
    QProcessEnvironment env = environment();
    env.insert("SMTP_NOTIFY_PASSWORD", kRight);
    ASSERT_EQ(run({"settings", "set", "--server", "127.0.0.1", "--port", QString::number(server.port()), "--user",
                      kAccount, "--connection", "TCP", "--auth", "LOGIN"},
                  {}, &env)
                  .status,
        0);
    ok({"recipients", "add", "ops@example.org"});

    tool_result_t const login = run({"test", "--login-only"});
    EXPECT_EQ(login.status, 0) << login.err.toStdString();
    EXPECT_EQ(login.out, QStringLiteral("SMTP test: 0 NoError\n"));
    // The exit status alone would not show that a login took place; the server's own record of the
    // command does.
    EXPECT_TRUE(server.dialogue().contains("AUTH LOGIN")) << server.dialogue().toStdString();
    EXPECT_TRUE(server.messages().isEmpty());

    tool_result_t const to = run({"test", "--to", "other@example.org"});
    EXPECT_EQ(to.status, 0) << to.err.toStdString();
    EXPECT_EQ(to.out, QStringLiteral("SMTP test: 0 NoError\n"));
    // Fatal because the first message is read below. The count of one also confirms that the
    // login-only run added none.
    ASSERT_EQ(server.messages().size(), 1);
    EXPECT_EQ(server.messages()[0].value("rcpt_tos").toArray(), QJsonArray{QStringLiteral("other@example.org")});
    QJsonObject const headers = server.parsed(0).value("headers").toObject();
    EXPECT_TRUE(headers.value("Subject").toArray().first().toString().startsWith("This is a test"));
    EXPECT_EQ(headers.value("To").toArray().first().toString(), QStringLiteral("other@example.org"));

    // A wrong password: the login's failure, as test reports it.
    env.insert("SMTP_NOTIFY_PASSWORD", "Wrong-Pa55word");
    // The stored password is the right one, so the refusal shows that the line from standard input
    // is used instead.
    tool_result_t const refused = run({"test", "--login-only", "--password-stdin"}, "Wrong-Pa55word\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, QStringLiteral("SMTP test: 14 LoginDenied\n"));

    // Wrong usage exits with 2, apart from the 1 of a failed login: first a malformed address,
    // then two options that exclude each other.
    for (QStringList const& bad :
        {QStringList{"test", "--to", "not an address"}, QStringList{"test", "--to", "a@example.org", "--login-only"}}) {
        tool_result_t const r = run(bad);
        EXPECT_EQ(r.status, 2) << bad.join(' ').toStdString() << ": " << r.err.toStdString();
    }
    // Still the one message from --to: neither the refused login nor the rejected calls sent
    // anything.
    EXPECT_EQ(server.messages().size(), 1);
}
