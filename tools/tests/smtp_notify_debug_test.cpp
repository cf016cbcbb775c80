// --debug: the SMTP dialogue on standard error, at the most talkative log
// level, against a server that quotes every AUTH line it got (base64 and
// decoded) in its refusals. The dialogue is there, time-stamped, with AUTH
// hidden and the message data summarised; no password, nor any base64 form
// of it, appears anywhere in what the tool prints.

#include "loopback_smtp_t.h"
#include "tool_fixture_t.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

struct debug_row_t {
    char const* name;
    char const* auth;
    QStringList serverOptions;  // besides --echo-auth and the account
    char const* password;       // the stored one
    QStringList before;         // a command run first, without --debug
    QStringList command;
    int status;
    bool echoed;        // the server quotes the AUTH lines (a refusal after AUTH)
    QStringList shown;  // in the transcript, each after a time stamp
};

void PrintTo(debug_row_t const& row, std::ostream* os) { *os << row.name; }

class debug_test : public tool_fixture_t, public ::testing::WithParamInterface<debug_row_t> {};

const QString kAccount = QStringLiteral("panel@example.org");
const QString kRight = QStringLiteral("Right-Pa55word");
const QStringList kSend{"send", "--subject", "s", "--text", "t"};

}  // namespace

TEST_P(debug_test, shows_the_dialogue_without_secrets) {
    debug_row_t const row = GetParam();
    loopback_smtp_t server;
    ASSERT_TRUE(server.start(QStringList{"--echo-auth", "--user", kAccount, "--password", kRight} + row.serverOptions));
    QProcessEnvironment env = environment();
    env.insert("SMTP_NOTIFY_PASSWORD", row.password);
    ASSERT_EQ(run({"settings", "set", "--server", "127.0.0.1", "--port", QString::number(server.port()), "--user",
                      kAccount, "--connection", "TCP", "--auth", row.auth},
                  {}, &env)
                  .status,
        0);
    ok({"recipients", "add", "ops@example.org"});
    if (!row.before.isEmpty()) run(row.before);
    tool_result_t const r = run(row.command + QStringList{"--debug", "--log-level", "6"});
    EXPECT_EQ(r.status, row.status) << r.err.toStdString();

    for (QString line : row.shown) {
        line.replace(QStringLiteral("%PORT%"), QString::number(server.port()));
        QString pattern = QRegularExpression::escape(line);
        pattern.replace(QStringLiteral("\\%SIZE\\%"), QStringLiteral("\\d+"))
            .replace(QStringLiteral("\\%LINES\\%"), QStringLiteral("\\d+"));
        QRegularExpression const stamped(
            QStringLiteral("(^|\\n)\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ") + pattern + QStringLiteral("\\n"));
        EXPECT_TRUE(stamped.match(r.err).hasMatch()) << line.toStdString() << " not in " << r.err.toStdString();
    }

    // The summary counts what went out, dot-stuffed; SIZE= declares the message
    // itself, without the stuffed dots and the end mark.
    QRegularExpressionMatch const size = QRegularExpression(QStringLiteral(" SIZE=(\\d+)\\n")).match(r.err);
    QRegularExpressionMatch const data =
        QRegularExpression(QStringLiteral("<message data: (\\d+) octets")).match(r.err);
    if (data.hasMatch()) {
        ASSERT_TRUE(size.hasMatch()) << r.err.toStdString();
        EXPECT_LE(size.captured(1).toInt(), data.captured(1).toInt());
        EXPECT_GT(size.captured(1).toInt(), 0);
    }

    QByteArray const user = kAccount.toUtf8(), secret = QByteArray(row.password);
    QList<QByteArray> const forms{
        secret, secret.toBase64(), (QByteArray(1, '\0') + user + QByteArray(1, '\0') + secret).toBase64()};
    if (row.echoed) {
        QByteArray said;
        for (QByteArray const& l : server.dialogue().toUtf8().split('\n'))
            if (l.startsWith("S: ")) said += l;
        bool quoted = false;
        for (QByteArray const& f : forms) quoted = quoted || said.contains(f);
        EXPECT_TRUE(quoted) << "the server must quote them: " << said.toStdString();
    }
    QString const printed = r.out + r.err;
    for (QByteArray const& f : forms) {
        EXPECT_FALSE(printed.contains(QString::fromLatin1(f))) << f.toStdString() << " in " << printed.toStdString();
        EXPECT_FALSE(printed.contains(QString::fromLatin1(f.left(10)))) << printed.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(table, debug_test,
    ::testing::Values(debug_row_t{"send_plain_refused", "PLAIN", {}, "Wrong-Pa55word", {}, kSend,
                          78,  // held until the settings change
                          true,
                          {"* connected to 127.0.0.1 port %PORT%", "C: AUTH PLAIN <credentials hidden>",
                              "S: 535 <credentials hidden>", "C: QUIT"}},
        debug_row_t{"test_login_refused", "LOGIN", {}, "Wrong-Pa55word", {}, {"test"}, 1, true,
            {"C: AUTH LOGIN", "S: 334 <credentials hidden>", "C: <credentials hidden>", "S: 535 <credentials hidden>"}},
        debug_row_t{"probe_plain_refused", "PLAIN", {}, "Wrong-Pa55word", {}, {"probe"}, 1, true,
            {"C: AUTH PLAIN <credentials hidden>", "S: 535 <credentials hidden>"}},
        debug_row_t{"flush_login_refused", "LOGIN", {}, "Wrong-Pa55word", kSend, {"outbox", "flush"},
            78,  // held until the settings change
            true, {"C: AUTH LOGIN", "S: 535 <credentials hidden>"}},
        // Logged in, MAIL refused with the AUTH lines quoted: masked there.
        debug_row_t{"send_mail_refused_quoting_auth", "PLAIN", {"--reply", "MAIL=550"}, "Right-Pa55word", {}, kSend, 1,
            true, {"S: 235 <credentials hidden>", "C: MAIL FROM:<panel@example.org> SIZE=%SIZE%"}},
        debug_row_t{"send_accepted", "PLAIN", {"--pipelining"}, "Right-Pa55word", {}, kSend, 0, false,
            {"C: RCPT TO:<ops@example.org>", "C: DATA", "S: 354 End data with <CR><LF>.<CR><LF>",
                "C: <message data: %SIZE% octets, %LINES% lines>", "S: 250 OK queued"}}),
    [](auto const& info) { return std::string(info.param.name); });
