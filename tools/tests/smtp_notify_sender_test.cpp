// smtp-notify's sender address: settings set --from, the warning when no
// sender can be derived, settings show, and the sender a send really uses
// (the loopback receiver's envelope and Python's email package).

#include "loopback_smtp_t.h"
#include "tool_fixture_t.h"

#include <gtest/gtest.h>

namespace {

struct sender_row_t {
    char const* name;
    char const* user;
    QStringList from;      // --from values of successive settings set runs (empty: none given)
    bool warned;           // the last settings set warns that nothing can be sent
    char const* shown;     // the "from:" line of settings show
    char const* expected;  // envelope sender and From; null: send fails with MissingSender
};

void PrintTo(sender_row_t const& row, std::ostream* os) { *os << row.name; }

class sender_test : public tool_fixture_t, public ::testing::WithParamInterface<sender_row_t> {};

TEST_P(sender_test, settings_set_show_and_send_follow_the_rule) {
    sender_row_t const row = GetParam();
    loopback_smtp_t server;
    ASSERT_TRUE(server.start());
    QStringList const base{"settings", "set", "--server", "127.0.0.1", "--port", QString::number(server.port()),
        "--user", row.user, "--connection", "TCP", "--auth", "NONE"};
    tool_result_t stored = run(base);
    for (QString const& from : row.from) stored = run(base + QStringList{"--from", from});
    ASSERT_EQ(stored.status, 0) << stored.err.toStdString();
    EXPECT_EQ(stored.err.contains("cannot be sent until a sender is given with --from"), row.warned)
        << stored.err.toStdString();

    QString const shown = ok({"settings", "show"});
    EXPECT_TRUE(shown.contains(QStringLiteral("\nfrom: %1\n").arg(row.shown))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("\nuser: %1\n").arg(row.user))) << "stored also when it warns";

    ok({"recipients", "add", "ops@example.org"});
    tool_result_t const sent = run({"send", "--subject", "s", "--text", "t"});
    if (row.expected) {
        ASSERT_EQ(sent.status, 0) << sent.err.toStdString();
        ASSERT_TRUE(server.waitForMessages(1));
        EXPECT_EQ(server.messages().at(0).value("mail_from").toString(), row.expected);
        EXPECT_EQ(server.parsed(0).value("headers").toObject().value("From").toArray().at(0).toString(), row.expected);
    } else {
        // Held in the outbox until a sender is given.
        EXPECT_EQ(sent.status, 78);
        EXPECT_TRUE(sent.out.startsWith("held 1: the message has no sender")) << sent.out.toStdString();
        EXPECT_TRUE(server.messages().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(table, sender_test,
    ::testing::Values(
        sender_row_t{"from_given", "apikey", {"alerts@example.org"}, false, "alerts@example.org", "alerts@example.org"},
        sender_row_t{"from_before_an_address_user", "panel@example.org", {"alerts@example.org"}, false,
            "alerts@example.org", "alerts@example.org"},
        sender_row_t{"user_name_is_an_address", "panel@example.org", {}, false, "(the user name)", "panel@example.org"},
        sender_row_t{"neither", "apikey", {}, true, "(none)", nullptr},
        sender_row_t{"from_cleared_again", "apikey", {"alerts@example.org", ""}, true, "(none)", nullptr}),
    [](auto const& info) { return std::string(info.param.name); });

// --from alone changes only the sender; the stored password stays.
TEST_F(tool_fixture_t, from_alone_keeps_every_other_setting) {
    QProcessEnvironment env = environment();
    env.insert("SMTP_NOTIFY_PASSWORD", "secret");
    ASSERT_EQ(run({"settings", "set", "--server", "mail.example.org", "--port", "587", "--user", "apikey",
                      "--connection", "STARTTLS", "--auth", "LOGIN"},
                  {}, &env)
                  .status,
        0);
    tool_result_t const r = run({"settings", "set", "--from", "alerts@example.org"});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(storedSettings(),
        "server: mail.example.org\nport: 587\nuser: apikey\nfrom: alerts@example.org\npassword: ********\n"
        "connection: STARTTLS\nauthentication: LOGIN\n");
}

}  // namespace
