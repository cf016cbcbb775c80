// Every control character in smtp-notify's output is escaped: stored text
// (written here through the database API, since the tool refuses controls
// on input) can neither forge a line of a list nor reach the terminal.

#include "loopback_smtp_t.h"
#include "tool_fixture_t.h"

#include "database_t.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The first control character in the bytes other than the line feeds that
// end lines and the tabs that separate fields; empty when there is none.
QString firstControl(QByteArray const& utf8) {
    // Decoded before the scan because the bytes 0x80 to 0x9f also occur inside ordinary multi-byte
    // characters and would be reported wrongly.
    QString const text = QString::fromUtf8(utf8);
    for (int i = 0; i < text.size(); ++i) {
        // Goes by UTF-16 units. The halves of a surrogate pair lie outside all the ranges tested
        // below, so characters beyond U+FFFF pass.
        char16_t const u = text.at(i).unicode();
        if (u == '\n' || u == '\t') continue;
        // These characters change the direction in which text is displayed, so they could make a
        // line read differently from what is stored.
        bool const bidi =
            (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069) || u == 0x200e || u == 0x200f || u == 0x061c;
        // For an "a" followed by ESC the result is "U+001b at 1": four hex digits, then the index
        // counted from 0.
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029 || bidi)
            return QStringLiteral("U+%1 at %2").arg(uint(u), 4, 16, QLatin1Char('0')).arg(i);
    }
    return QString();
}

}  // namespace

struct escape_row_t {
    char const* name;
    // Called with the database open, before the command runs, to put the hostile text in place.
    std::function<void(database::database_t&)> store;
    QStringList command;
    // Picks the stream that is compared with expected. Both streams are scanned for controls
    // either way.
    bool onStderr;
    QString expected;  // the whole output
};

void PrintTo(escape_row_t const& row, std::ostream* os) { *os << row.name; }

class output_escape_test : public tool_fixture_t, public ::testing::WithParamInterface<escape_row_t> {};

TEST_P(output_escape_test, controls_are_escaped) {
    escape_row_t const& row = GetParam();
    ok({"brand", "set", "PALUX"});  // makes the default database
    {
        // The block closes the database again before the tool opens the same file in its own
        // process.
        database::database_t db(defaultDatabase());
        ASSERT_TRUE(db.isOpen()) << db.lastError().toStdString();
        row.store(db);
    }
    tool_result_t const r = run(row.command);
    QString const output = row.onStderr ? r.err : r.out;
    // The exact comparison is needed beside the scan: firstControl lets line feeds and tabs
    // through, so a forged list line would pass it unnoticed.
    EXPECT_EQ(output, row.expected);
    EXPECT_EQ(firstControl(r.out.toUtf8()), QString());
    EXPECT_EQ(firstControl(r.err.toUtf8()), QString());
}

// A stored backslash is itself doubled, so an escaped line feed cannot be confused with a
// backslash and an n that were really in the text.
INSTANTIATE_TEST_SUITE_P(table, output_escape_test,
    ::testing::Values(escape_row_t{"recipient_description_forging_a_line",
                          [](database::database_t& db) {
                              ASSERT_FALSE(
                                  db.addEmail("ops@example.org", "\n0000000099\tforged@example.org\tForged").isEmpty());
                          },
                          {"recipients", "list"}, false,
                          "0000000001\tops@example.org\t\\n0000000099\\tforged@example.org\\tForged\n"},
        escape_row_t{"recipient_description_with_escape_sequence",
            [](database::database_t& db) {
                ASSERT_FALSE(db.addEmail("ops@example.org", "\x1b[2J\x1b[31mOps\r").isEmpty());
            },
            {"recipients", "list"}, false, "0000000001\tops@example.org\t\\u001b[2J\\u001b[31mOps\\r\n"},
        escape_row_t{"device_serial_with_title_sequence",
            [](database::database_t& db) { ASSERT_TRUE(db.setMqttDevice("k", "localbroker", "\x1b]0;x\x07")); },
            {"devices", "list"}, false, "k\tlocalbroker\t\\u001b]0;x\\u0007\n"},
        escape_row_t{"installation_with_del_c1_and_separator",
            [](database::database_t& db) {
                // The literal is split because a hex escape takes in every hex digit that follows:
                // "\x7fb" would be read as one escape. The pieces hold U+007F, U+009B as two UTF-8
                // bytes and U+2028 as three.
                ASSERT_TRUE(db.setInstallationDescription(QString::fromUtf8("a\x7f"
                                                                            "b\xc2\x9b"
                                                                            "c\xe2\x80\xa8"
                                                                            "d\\")));
            },
            {"installation", "show"}, false, "a\\u007fb\\u009bc\\u2028d\\\\\n"},
        escape_row_t{"installation_with_bidirectional_controls",
            [](database::database_t& db) {
                // The last character, U+200D, is a joiner and not a direction control. It is
                // expected to come out unescaped.
                ASSERT_TRUE(db.setInstallationDescription(
                    QStringLiteral("pay \u202egro.elpmaxe\u202c \u202a\u202b\u202d\u2066\u2067\u2068\u2069"
                                   "\u200e\u200f\u061c\u200d")));
            },
            {"installation", "show"}, false,
            QStringLiteral("pay \\u202egro.elpmaxe\\u202c \\u202a\\u202b\\u202d\\u2066\\u2067\\u2068"
                           "\\u2069\\u200e\\u200f\\u061c\u200d\n")},
        escape_row_t{"error_naming_a_key", [](database::database_t&) {}, {"recipients", "remove", "\x1b[2Jk\ny"}, true,
            "smtp-notify: no recipient has the key \"\\u001b[2Jk\\ny\"\n"}),
    [](auto const& info) { return std::string(info.param.name); });

// --log-level lines escape ESC as the lists do.
TEST_F(tool_fixture_t, log_level_lines_escape_every_control) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start());
    storeServer(server.port());
    {
        database::database_t db(defaultDatabase());
        ASSERT_TRUE(db.isOpen());
        // Ends in ESC and a backslash, so the log line must show the escape followed by a doubled
        // backslash.
        ASSERT_FALSE(db.addEmail("ops@example.org", "\x1b[31mOps\x1b\\").isEmpty());
    }
    tool_result_t const r = run({"--log-level", "4", "send", "--subject", "s", "--text", "t"});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    // Looks for just one line among the log output; the scan after it covers the rest of standard
    // error.
    EXPECT_TRUE(r.err.contains(
        "\tsendEmails\tSMTP engine  - Try to send eMail to \\u001b[31mOps\\u001b\\\\ - ops@example.org;\n"))
        << r.err.toStdString();
    EXPECT_EQ(firstControl(r.err.toUtf8()), QString());
}
