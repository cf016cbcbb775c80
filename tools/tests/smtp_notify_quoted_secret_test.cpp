// smtp-notify against a server that quotes every AUTH line it got (base64
// and decoded) in its refusals: nothing the tool prints holds the password
// or a base64 form of it, at the most talkative log level.

#include "loopback_smtp_t.h"
#include "tool_fixture_t.h"

#include <gtest/gtest.h>

namespace {

struct quoted_row_t {
    char const* name;
    char const* auth;
    QStringList serverOptions;  // besides --echo-auth and the kAccount
    char const* password;       // the stored one
    QStringList command;
    int status;  // of the command: 75 when the notification is kept (held), else 1
};

void PrintTo(quoted_row_t const& row, std::ostream* os) { *os << row.name; }

class quoted_secret_test : public tool_fixture_t, public ::testing::WithParamInterface<quoted_row_t> {};

const QString kAccount = QStringLiteral("panel@example.org");
const QString kRight = QStringLiteral("Right-Pa55word");

}  // namespace

TEST_P(quoted_secret_test, never_printed) {
    quoted_row_t const row = GetParam();
    loopback_smtp_t server;
    QStringList const options = QStringList{QStringLiteral("--echo-auth"), QStringLiteral("--user"), kAccount,
                                    QStringLiteral("--password"), kRight} +
                                row.serverOptions;
    ASSERT_TRUE(server.start(options));
    QProcessEnvironment env = environment();
    env.insert("SMTP_NOTIFY_PASSWORD", row.password);
    ASSERT_EQ(run({"settings", "set", "--server", "127.0.0.1", "--port", QString::number(server.port()), "--user",
                      kAccount, "--connection", "TCP", "--auth", row.auth},
                  {}, &env)
                  .status,
        0);
    ok({"recipients", "add", "ops@example.org"});
    tool_result_t const r = run(row.command + QStringList{"--log-level", "6"});
    EXPECT_EQ(r.status, row.status) << r.err.toStdString();
    QByteArray const user = kAccount.toUtf8(), secret = QByteArray(row.password);
    QByteArray said;
    for (QByteArray const& l : server.dialogue().toUtf8().split('\n'))
        if (l.startsWith("S: ")) said += l;
    QList<QByteArray> const forms{
        secret, secret.toBase64(), (QByteArray(1, '\0') + user + QByteArray(1, '\0') + secret).toBase64()};
    bool quoted = false;
    for (QByteArray const& f : forms) quoted = quoted || said.contains(f);
    EXPECT_TRUE(quoted) << "the server must quote them: " << said.toStdString();
    // The outbox keeps the server's reply and shows it: masked there too.
    QString const printed = r.out + r.err + run({"outbox", "list", "--json"}).out;
    for (QByteArray const& f : forms) {
        EXPECT_FALSE(printed.contains(QString::fromLatin1(f))) << f.toStdString() << " in " << printed.toStdString();
        EXPECT_FALSE(printed.contains(QString::fromLatin1(f.left(10)))) << printed.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(table, quoted_secret_test,
    ::testing::Values(quoted_row_t{"send_refused_login", "PLAIN", {}, "Wrong-Pa55word",
                          {"send", "--subject", "s", "--text", "t"}, 78},
        quoted_row_t{"test_refused_login", "LOGIN", {}, "Wrong-Pa55word", {"test"}, 1},
        quoted_row_t{"send_refused_mail", "PLAIN", {"--reply", "MAIL=550"}, "Right-Pa55word",
            {"send", "--subject", "s", "--text", "t"}, 1},
        quoted_row_t{"test_refused_mail", "LOGIN", {"--reply", "MAIL=550"}, "Right-Pa55word", {"test"}, 1}),
    [](auto const& info) { return std::string(info.param.name); });
