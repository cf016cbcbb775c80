// smtp-notify end to end against the loopback SMTP receiver
// (tests/smtp_server.py) and real database files.

#include "loopback_smtp_t.h"
#include "tool_fixture_t.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSet>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// Runs the smtp-notify program as real processes and checks exit status, both output streams, and
// what the loopback receiver recorded. Commands share nothing but the database in the scratch
// home, so a test first stores a server and recipients and then sends, tests or serves. The
// statuses tell outcomes apart: 0 for success, 1 for a failure that is reported, 2 for bad usage
// or input, 75 for a queued message and 78 for a held one. The serve tests instead keep one
// process open, write a JSON request per line and parse the answer lines.
QJsonObject jsonLine(QByteArray const& line) { return QJsonDocument::fromJson(line).object(); }

// Reads one answer line of a running serve, at most 60 s.
QByteArray readAnswer(QProcess& p) {
    // The wait runs in slices of 100 ms so that a serve that has exited or a spent timer is
    // noticed soon. Waiting for a whole line matters, since one read may bring just part of an
    // answer.
    QElapsedTimer timer;
    timer.start();
    while (!p.canReadLine() && timer.elapsed() < 60000 && p.state() == QProcess::Running) p.waitForReadyRead(100);
    // Empty after a timeout or when serve ended without a full line. jsonLine turns that into an
    // empty object, so the caller's checks fail instead of the test hanging.
    return p.canReadLine() ? p.readLine() : QByteArray();
}

}  // namespace

// --- storing ------------------------------------------------------------------

struct password_row_t {
    // Becomes the suffix of the test's name, so GoogleTest needs it unique within the table and
    // made of letters, digits and underscores.
    char const* name;
    // Null and empty differ here: a null array leaves out --password-stdin, whereas an empty one
    // would pass the option with nothing to read.
    QByteArray input;  // standard input with --password-stdin, else none
    char const* env;   // SMTP_NOTIFY_PASSWORD, or null
    // Not always equal to the input: it is what must be left after the tool has taken off the line
    // feed.
    QString server;    // the password the server requires
};

// GoogleTest finds this overload through the row's type and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(password_row_t const& row, std::ostream* os) { *os << row.name; }

// Takes the parameter through WithParamInterface because the fixture already brings in the
// GoogleTest base class; TestWithParam would add a second one.
class password_test : public tool_fixture_t, public ::testing::WithParamInterface<password_row_t> {};

// The password given reaches the server exactly (one trailing line feed
// removed), is never shown, and is never on the command line.
TEST_P(password_test, stored_password_logs_in_and_is_masked) {
    password_row_t const row = GetParam();
    loopback_smtp_t server;
    // The receiver is told the exact password to expect, so the successful send further down shows
    // that the stored one matches it to the last character.
    ASSERT_TRUE(server.start({"--user", "panel@example.org", "--password", row.server, "--auth-required"}));
    QStringList args{"settings", "set", "--server", "127.0.0.1", "--port", QString::number(server.port()), "--user",
        "panel@example.org", "--connection", "TCP", "--auth", "PLAIN"};
    QProcessEnvironment env = environment();
    if (row.env) env.insert("SMTP_NOTIFY_PASSWORD", row.env);
    // Tests for null, not for empty, so that the choice follows the row: the environment row has a
    // null input and gets its password through the variable alone.
    if (!row.input.isNull()) args << "--password-stdin";
    tool_result_t const stored = run(args, row.input, &env);
    ASSERT_EQ(stored.status, 0) << stored.err.toStdString();

    QString const shown = ok({"settings", "show"});
    EXPECT_TRUE(shown.contains("password: ********")) << shown.toStdString();
    EXPECT_FALSE(shown.contains(row.server)) << shown.toStdString();
    ok({"recipients", "add", "ops@example.org"});
    // The most talkative level is used so that the search for the password below covers the log of
    // the login too.
    tool_result_t const sent = run({"send", "--subject", "s", "--text", "t", "--log-level", "6"});
    EXPECT_EQ(sent.status, 0) << sent.err.toStdString();
    EXPECT_FALSE(sent.err.contains(row.server)) << "password in the log";
    EXPECT_TRUE(server.waitForMessages(1));
}

// The second row fixes the rule at its edge: "Zq7wx\n\n" loses one line feed and the password is
// "Zq7wx\n", so trimming all white space would fail the login. The first row keeps its inner space
// for the same reason.
INSTANTIATE_TEST_SUITE_P(sources, password_test,
    ::testing::Values(password_row_t{"stdin_trailing_lf", QByteArray("Zq7 wx\n"), nullptr, "Zq7 wx"},
        password_row_t{"stdin_only_one_lf_removed", QByteArray("Zq7wx\n\n"), nullptr, "Zq7wx\n"},
        password_row_t{"stdin_without_lf", QByteArray("Zq7wx"), nullptr, "Zq7wx"},
        password_row_t{"environment", QByteArray(), "Ev-9xk", "Ev-9xk"}),
    [](auto const& info) { return std::string(info.param.name); });

// Three changes in a row to one stored record: a complete one, one that gives just a port, and one
// that gives another host. The password has to survive the second and be gone after the third, so
// it does not follow the settings to a different server.
TEST_F(tool_fixture_t, settings_keep_options_not_given_and_drop_the_password_for_another_server) {
    QProcessEnvironment env = environment();
    env.insert("SMTP_NOTIFY_PASSWORD", "secret");
    ASSERT_EQ(run({"settings", "set", "--server", "mail.example.org", "--port", "587", "--user", "u@example.org",
                      "--connection", "STARTTLS", "--auth", "LOGIN"},
                  {}, &env)
                  .status,
        0);
    // A new port on the same host does not count as another server. The masked password line below
    // therefore comes from the first command, and a lost password would show as (none).
    ok({"settings", "set", "--port", "2525"});
    EXPECT_EQ(storedSettings(),
        "server: mail.example.org\nport: 2525\nuser: u@example.org\nfrom: (the user name)\npassword: ********\n"
        "connection: STARTTLS\nauthentication: LOGIN\n");
    // Uses run because the notice on standard error is needed. The change itself succeeds with
    // status 0; dropping the password is a warning, not a refusal.
    tool_result_t const moved = run({"settings", "set", "--server", "other.example.org"});
    EXPECT_EQ(moved.status, 0);
    EXPECT_TRUE(moved.err.contains("password was cleared")) << moved.err.toStdString();
    EXPECT_TRUE(ok({"settings", "show"}).contains("password: (none)"));
}

TEST_F(tool_fixture_t, recipients_devices_brand_and_installation_round_trip) {
    // The key printed here is what recipients remove takes below, so scripts can rely on the
    // output being the key and a line feed.
    EXPECT_EQ(ok({"recipients", "add", "ops@example.org", "--name", "Ops Team"}), "0000000001\n");
    // Names the default database explicitly and before the command. The key counts on to 2, which
    // shows that both ways lead to the same file.
    EXPECT_EQ(ok({"--db", defaultDatabase(), "recipients", "add", "night@example.org"}), "0000000002\n");
    ok({"recipients", "remove", "0000000001"});
    // Fields are separated by tabs, and a recipient without a name keeps the last tab, so each
    // line splits into the same number of fields.
    EXPECT_EQ(ok({"recipients", "list"}), "0000000002\tnight@example.org\t\n");

    // Unlike recipients, devices get their key from the caller, and the same key is used to remove
    // them.
    ok({"devices", "add", "dev1", "--type", "localbroker", "--serial", "SN-1"});
    ok({"devices", "add", "dev2", "--type", "sensor", "--serial", "SN-2"});
    ok({"devices", "remove", "dev2"});
    EXPECT_EQ(ok({"devices", "list"}), "dev1\tlocalbroker\tSN-1\n");

    // Nothing has been stored for the brand yet, so this is the default.
    EXPECT_EQ(ok({"brand", "show"}), "PALUX\n");
    // Spaces around the name and its case are forgiven on input; the stored and shown form is the
    // trimmed one in capitals.
    ok({"brand", "set", " solk "});
    EXPECT_EQ(ok({"brand", "show"}), "SOLK\n");
    ok({"installation", "set", "--description", "Villa Rossi"});
    EXPECT_EQ(ok({"installation", "show"}), "Villa Rossi\n");
    EXPECT_TRUE(QFile::exists(defaultDatabase()));
}

TEST_F(tool_fixture_t, help_lists_the_accepted_texts_for_every_command) {
    QString const top = ok({"--help"});
    // These are the texts that --connection and --auth accept. A value missing from the general
    // help would leave users to find it by trial.
    for (char const* text : {"TCP", "STARTTLS", "SSL", "AUTO", "PLAIN", "LOGIN", "CRAM-MD5", "XOAUTH2", "NONE"})
        EXPECT_TRUE(top.contains(text)) << text;
    for (QStringList const& c : {QStringList{"settings", "set"}, QStringList{"recipients", "add"}, QStringList{"send"},
             QStringList{"serve"}, QStringList{"test"}, QStringList{"preview"}, QStringList{"config", "read"},
             QStringList{"devices", "add"}}) {
        // Several of these commands lack a required operand or option here, and recipients add
        // alone is refused with status 2. The help option has to be handled before that check.
        QString const text = ok(c + QStringList{"--help"});
        EXPECT_TRUE(text.startsWith("Usage: smtp-notify " + c.join(' '))) << text.toStdString();
    }
    // The file does not exist when the test starts, so its absence shows that help is answered
    // before any database is opened or created.
    EXPECT_FALSE(QFile::exists(defaultDatabase())) << "help must not touch the database";
}

// --- bad usage and input: status 2, nothing changed ------------------------------

struct refusal_row_t {
    char const* name;
    // May hold @TEXTFILE@ in place of a path: the table is built before the test has its scratch
    // home, so the real name is filled in when the test runs.
    QStringList args;
    // Compared with case, which matters for rows such as "usage" and "Usage: smtp-notify COMMAND".
    char const* says;  // part of the message on stderr
};

void PrintTo(refusal_row_t const& row, std::ostream* os) { *os << row.name; }

class refusal_test : public tool_fixture_t, public ::testing::WithParamInterface<refusal_row_t> {};

TEST_P(refusal_test, exits_2_and_changes_nothing) {
    refusal_row_t const row = GetParam();
    // Stores settings, a recipient and a device first. On an empty database a refused command that
    // wiped or half changed something could leave no trace to compare.
    ok({"settings", "set", "--server", "127.0.0.1", "--port", "2525", "--user", "panel@example.org", "--connection",
        "TCP", "--auth", "NONE"});
    ok({"recipients", "add", "ops@example.org"});
    ok({"devices", "add", "dev1", "--type", "localbroker", "--serial", "SN-1"});
    // An ordinary text file to be offered as the database. It must be refused and also left byte
    // for byte as it is, which the end of the test checks.
    QFile text(home.filePath("not-a-database.db"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("just some text\n");
    // Closing flushes the buffered text to disk; the tool, being another process, would otherwise
    // find an empty file.
    text.close();
    // Taken after all the preparation and right before the refused command, so a difference later
    // can come from that command alone.
    QString const before = snapshot();

    QStringList args = row.args;
    // Works on a copy of the row's arguments; rows without the placeholder pass through unchanged.
    args.replaceInStrings("@TEXTFILE@", text.fileName());
    tool_result_t const r = run(args);
    EXPECT_EQ(r.status, 2) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains(row.says)) << r.err.toStdString();
    EXPECT_EQ(snapshot(), before);
    QFile check(text.fileName());
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray("just some text\n"));
}

// Each row breaks one rule and expects the message for it. The numbers sit on the edges: ports 0
// and 65536 lie just outside 1 to 65535 and are "out of range", while "25x" must be "not a number"
// and not be read as 25. The rows with a line break followed by Bcc make sure an address cannot
// add a header to the message.
INSTANTIATE_TEST_SUITE_P(table, refusal_test,
    ::testing::Values(
        refusal_row_t{"address_without_at", {"recipients", "add", "ops.example.org"}, "not a plain e-mail address"},
        refusal_row_t{"address_with_name", {"recipients", "add", "Ops <ops@example.org>"}, "not a plain"},
        refusal_row_t{"address_quoted_local", {"recipients", "add", "\"a b\"@example.org"}, "not a plain"},
        refusal_row_t{
            "address_header_injection", {"recipients", "add", "a@example.org\r\nBcc: x@evil.test"}, "not a plain"},
        refusal_row_t{"address_bad_domain", {"recipients", "add", "a@-example.org"}, "not a plain"},
        refusal_row_t{
            "name_with_line_break", {"recipients", "add", "a@example.org", "--name", "A\nB"}, "control characters"},
        refusal_row_t{
            "description_with_del", {"installation", "set", "--description", "Villa\x7f"}, "control characters"},
        refusal_row_t{"port_zero", {"settings", "set", "--port", "0"}, "out of range"},
        refusal_row_t{"port_too_big", {"settings", "set", "--port", "65536"}, "out of range"},
        refusal_row_t{"port_not_a_number", {"settings", "set", "--port", "25x"}, "not a number"},
        refusal_row_t{"connection_unknown", {"settings", "set", "--connection", "TLS"}, "unknown connection"},
        refusal_row_t{"auth_unknown", {"settings", "set", "--auth", "MD5"}, "unknown authentication"},
        refusal_row_t{"server_bad", {"settings", "set", "--server", "mail server"}, "not a host name"},
        refusal_row_t{"from_not_an_address", {"settings", "set", "--from", "Alerts <alerts@example.org>"},
            "not a plain e-mail address"},
        refusal_row_t{"from_header_injection", {"settings", "set", "--from", "a@example.org\r\nBcc: x@evil.test"},
            "not a plain e-mail address"},
        refusal_row_t{
            "password_on_command_line", {"settings", "set", "--password", "x"}, "never taken from the command line"},
        refusal_row_t{"test_override_bad_port", {"test", "--port", "-1"}, "out of range"},
        refusal_row_t{"brand_unknown", {"brand", "set", "ACME"}, "unknown brand"},
        refusal_row_t{
            "preview_brand_unknown", {"preview", "--subject", "s", "--text", "t", "--brand", "ACME"}, "unknown brand"},
        refusal_row_t{"recipient_key_unknown", {"recipients", "remove", "0000000099"}, "no recipient has the key"},
        refusal_row_t{"device_key_unknown", {"devices", "remove", "dev9"}, "no device has the key"},
        refusal_row_t{"device_without_type", {"devices", "add", "dev2", "--serial", "S"}, "usage"},
        refusal_row_t{"database_not_ours", {"--db", "@TEXTFILE@", "recipients", "add", "a@example.org"},
            "cannot open the database"},
        refusal_row_t{"database_folder_missing", {"recipients", "list", "--db", "/nonexistent-folder/x.db"},
            "cannot open the database"},
        refusal_row_t{"send_database_not_ours", {"send", "--subject", "s", "--text", "t", "--db", "@TEXTFILE@"},
            "cannot open the database"},
        refusal_row_t{"unknown_command", {"recipients", "purge"}, "unknown command"},
        refusal_row_t{"option_of_another_command", {"recipients", "list", "--subject", "x"}, "does not take --subject"},
        refusal_row_t{"missing_operand", {"recipients", "add"}, "usage"},
        refusal_row_t{"option_without_value", {"recipients", "add", "a@example.org", "--name"}, "needs a value"},
        refusal_row_t{"log_level_out_of_range", {"brand", "show", "--log-level", "9"}, "--log-level"},
        refusal_row_t{"ca_file_missing", {"brand", "show", "--ca-file", "/nonexistent/ca.pem"}, "--ca-file"},
        refusal_row_t{"send_retry_first_zero", {"send", "--subject", "s", "--text", "t", "--retry-first", "0"},
            "--retry-first takes"},
        refusal_row_t{"serve_rate_negative", {"serve", "--rate", "-1"}, "--rate takes"},
        refusal_row_t{
            "flush_lifetime_not_a_number", {"outbox", "flush", "--retry-lifetime", "1d"}, "--retry-lifetime takes"},
        refusal_row_t{"outbox_drop_unknown_id", {"outbox", "drop", "99"}, "no outbox entry"},
        refusal_row_t{"outbox_drop_id_and_all", {"outbox", "drop", "1", "--all"}, "usage"},
        refusal_row_t{"outbox_list_rate", {"outbox", "list", "--rate", "5"}, "does not take --rate"},
        refusal_row_t{"no_command", {}, "Usage: smtp-notify COMMAND"}),
    [](auto const& info) { return std::string(info.param.name); });

// A link to a missing file as the database: a clear refusal from every kind
// of command, and nothing created where the link points.
TEST_F(tool_fixture_t, dangling_link_as_database_is_refused_with_status_2) {
    // QFile::exists follows links, so to it this path looks like a database that has yet to be
    // created. The tool has to look at the link itself to tell the two apart.
    QString const link = home.filePath("d.db");
    // QFile::link takes the target first and the link's name second; the target is deliberately
    // not created.
    ASSERT_TRUE(QFile::link(home.filePath("missing.db"), link));
    // One command each that reads, writes, sends and serves, since these may reach the database by
    // different ways and all have to give the same refusal.
    for (QStringList const& command :
        {QStringList{"settings", "show"}, QStringList{"recipients", "add", "a@example.org"},
            QStringList{"send", "--subject", "s", "--text", "t"}, QStringList{"serve"}}) {
        tool_result_t const r = run(QStringList{"--db", link} + command);
        EXPECT_EQ(r.status, 2) << command.join(' ').toStdString() << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("symbolic link to a missing file")) << r.err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(home.filePath("missing.db")));
}

// --- send ---------------------------------------------------------------------

class send_test : public tool_fixture_t {
protected:
    // GoogleTest builds a new fixture for each test, so the receiver and its list of messages
    // start empty every time.
    loopback_smtp_t server;
    void SetUp() override {
        ASSERT_TRUE(server.start());
        // The receiver has to be running first, because its port is known only then.
        storeServer(server.port());
        // Later tests rely on exactly these two and on their order: ops is first in the envelope,
        // the summary line says "to 2 recipients", and night is the one a faulty server refuses.
        ok({"recipients", "add", "ops@example.org", "--name", "Ops"});
        ok({"recipients", "add", "night@example.org"});
    }
};

TEST_F(send_test, notification_arrives_with_the_stored_brand_to_every_recipient) {
    ok({"brand", "set", "VARNEK"});
    tool_result_t const r = run({"send", "--subject", "Boiler alarm", "--text", "<p>Pressure low</p>"});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << "stderr stays quiet without --log-level: " << r.err.toStdString();
    ASSERT_TRUE(server.waitForMessages(1));
    QJsonObject const envelope = server.messages().at(0);
    EXPECT_EQ(envelope.value("mail_from").toString(), "panel@example.org");
    // Compares the list with its order, so the recipients must be handed to the server as they
    // were added, in a single message.
    EXPECT_EQ(
        envelope.value("rcpt_tos").toVariant().toStringList(), (QStringList{"ops@example.org", "night@example.org"}));
    QJsonObject const mail = server.parsed(0);
    EXPECT_EQ(mail.value("headers").toObject().value("Subject").toArray().at(0).toString(), "Boiler alarm");
    QString const html = mail.value("html").toString();
    // The stored brand VARNEK appears in the title in its longer form, followed by the subject.
    EXPECT_TRUE(html.contains("VARNEK MIRELLO - Boiler alarm")) << html.toStdString();
    // The text is passed on as HTML: the paragraph tags arrive as tags and are not escaped.
    EXPECT_TRUE(html.contains("<p>Pressure low</p>"));
    // The receiver's parser lists whatever it finds malformed in the message, so an empty list
    // means the MIME structure was read without complaint.
    EXPECT_TRUE(mail.value("defects").toArray().isEmpty());
}

struct failure_row_t {
    char const* name;
    // Makes the receiver answer a command with a given code, as in MAIL=550; RCPT:address=550
    // limits this to one recipient.
    QStringList serverOptions;
    char const* says;
};

void PrintTo(failure_row_t const& row, std::ostream* os) { *os << row.name; }

class send_failure_test : public tool_fixture_t, public ::testing::WithParamInterface<failure_row_t> {};

// The server's refusal reaches the caller with status 1.
TEST_P(send_failure_test, refused_delivery_exits_1_with_the_reply) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start(GetParam().serverOptions));
    storeServer(server.port());
    ok({"recipients", "add", "ops@example.org"});
    tool_result_t const r = run({"send", "--subject", "s", "--text", "t"});
    // A permanent refusal gives 1, unlike 75 or 78, which tell the caller that the message is kept
    // in the outbox.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains(GetParam().says)) << r.err.toStdString();
    EXPECT_TRUE(server.messages().isEmpty());
}

// Refuses at each step of the mail transaction in turn. In the first row the refused address is
// the sole recipient, so nobody is left to deliver to and the whole send fails.
INSTANTIATE_TEST_SUITE_P(table, send_failure_test,
    ::testing::Values(failure_row_t{"recipient_rejected", {"--reply", "RCPT:ops@example.org=550"}, "550"},
        failure_row_t{"mail_permanent", {"--reply", "MAIL=550"}, "550"},
        failure_row_t{"data_permanent", {"--reply", "DATA=554"}, "554"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(tool_fixture_t, send_without_recipients_says_so) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start());
    storeServer(server.port());
    tool_result_t const r = run({"send", "--subject", "s", "--text", "t"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains("no recipients")) << r.err.toStdString();
    // An empty dialogue shows that the missing recipients were noticed before any SMTP command was
    // exchanged.
    EXPECT_TRUE(server.dialogue().isEmpty());
}

TEST_F(tool_fixture_t, send_to_a_closed_port_is_queued) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start());
    // Read while the receiver runs. Starting and then stopping it gives a port that was free a
    // moment ago and on which nothing listens any more.
    int const port = server.port();
    server.stop();
    storeServer(port);
    ok({"recipients", "add", "ops@example.org"});
    tool_result_t const r = run({"send", "--subject", "s", "--text", "t"});
    // 75 is EX_TEMPFAIL of sysexits.h: the server may come back, so the message waits for a later
    // attempt.
    EXPECT_EQ(r.status, 75);
    EXPECT_TRUE(r.out.startsWith("queued 1: cannot connect")) << r.out.toStdString();
}

// --ca-file reaches the client: STARTTLS with the test CA succeeds, without
// it the certificate is refused.
TEST_F(tool_fixture_t, ca_file_applies_to_this_run) {
    loopback_smtp_t server;
    // The receiver's certificate folder lies in the scratch home, and the second send below takes
    // ca.pem from that same folder.
    ASSERT_TRUE(server.start({"--tls", "starttls", "--cert-dir", home.filePath("certs")}));
    storeServer(server.port(), "STARTTLS");
    ok({"recipients", "add", "ops@example.org"});
    tool_result_t const without = run({"send", "--subject", "s", "--text", "t"});
    // 78 is EX_CONFIG of sysexits.h. Trying again would meet the same certificate, which is why
    // this is held and not queued as with a closed port.
    EXPECT_EQ(without.status, 78) << "held until the settings change";
    EXPECT_TRUE(without.out.contains("certificate")) << without.out.toStdString();
    // The same command with the CA added; nothing else differs, so the success is due to the
    // option.
    tool_result_t const with =
        run({"send", "--subject", "s", "--text", "t", "--ca-file", home.filePath("certs/ca.pem")});
    EXPECT_EQ(with.status, 0) << with.err.toStdString();
    EXPECT_TRUE(server.waitForMessages(1));
}

TEST_F(send_test, log_level_writes_records_as_three_tab_separated_fields) {
    tool_result_t const r = run({"--log-level", "4", "send", "--subject", "s", "--text", "t"});
    ASSERT_EQ(r.status, 0);
    QStringList const lines = r.err.split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    // One digit for the level, then a tab, a field, another tab and the text. Excluding tabs from
    // both fields is what lets a reader split a record reliably; a message with a tab or a line
    // break in it would fail here.
    QRegularExpression const format("^[0-4]\\t[^\\t]*\\t[^\\t]*$");
    for (QString const& line : lines) EXPECT_TRUE(format.match(line).hasMatch()) << line.toStdString();
    EXPECT_TRUE(r.err.contains("\tsendEmails\t")) << r.err.toStdString();
    // The summary goes to standard output while the records go to standard error, so the log level
    // must not add anything to this single line.
    EXPECT_TRUE(QRegularExpression("^sent <[^<>@\\s]+@[^<>\\s]+> to 2 recipients\n$").match(r.out).hasMatch())
        << r.out.toStdString();
}

// --- test -------------------------------------------------------------------------

TEST_F(send_test, test_with_stored_settings_sends_a_test_email) {
    ok({"installation", "set", "--description", "Villa Rossi"});
    tool_result_t const r = run({"test"});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    // Gives the number and the name of the outcome; 0 is the success that goes with exit status 0.
    EXPECT_EQ(r.out, "SMTP test: 0 NoError\n");
    ASSERT_TRUE(server.waitForMessages(1));
    QJsonObject const mail = server.parsed(0);
    // The installation's description ends the subject, so that the reader of a test message can
    // see which site sent it.
    EXPECT_TRUE(mail.value("headers").toObject().value("Subject").toArray().at(0).toString().endsWith("Villa Rossi"));
}

TEST_F(send_test, test_overrides_go_to_the_other_server_and_failures_exit_1) {
    loopback_smtp_t other;
    ASSERT_TRUE(other.start({"--reply", "EHLO=554"}));
    // Only the port is given. Everything else comes from the stored settings, and the recipients
    // are the two from SetUp.
    tool_result_t const r = run({"test", "--port", QString::number(other.port())});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.startsWith("SMTP test: 18 PermanentFailure")) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains("554")) << r.err.toStdString();
    // The stored server must get nothing: the override replaces it for this run and is no fallback
    // to it.
    EXPECT_TRUE(server.messages().isEmpty());
    EXPECT_TRUE(other.dialogue().contains("EHLO"));
}

TEST_F(send_test, test_names_each_refused_recipient_with_the_reply) {
    loopback_smtp_t other;
    ASSERT_TRUE(other.start({"--reply", "RCPT:night@example.org=550"}));
    tool_result_t const r = run({"test", "--port", QString::number(other.port())});
    // Status 1 although the message went out to ops, which the last check confirms. A test counts
    // as passed when every recipient was accepted.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "SMTP test: 15 SomeRecipientsRejected\n");
    EXPECT_TRUE(r.err.contains("night@example.org (550")) << r.err.toStdString();
    // The accepted recipient must not be named among the refused ones, or the reader could not
    // tell whose address to correct.
    EXPECT_FALSE(r.err.contains("ops@example.org")) << r.err.toStdString();
    ASSERT_TRUE(other.waitForMessages(1));
}

// The text of a failed test is the engine's own line for its outcome: the
// error line, or the warning line of a test e-mail some recipients refused.
TEST_F(send_test, test_as_json_gives_the_engines_line_for_its_outcome) {
    // Pairs a server fault with the error number and the start of the message it must lead to: a
    // refused EHLO ends in an error, one refused recipient out of two in a warning.
    struct row_t {
        QStringList faults;
        int error;
        QString line;  // how the message starts; the client's text follows
    };
    for (row_t const& r : {row_t{{"--reply", "EHLO=554"}, 18, "[SMTP engine ] SMTP test error:  [18]"},
             row_t{{"--reply", "RCPT:night@example.org=550"}, 15, "[SMTP engine ] SMTP test warning:  [15]"}}) {
        loopback_smtp_t other;
        ASSERT_TRUE(other.start(r.faults));
        tool_result_t const t = run({"test", "--json", "--port", QString::number(other.port())});
        EXPECT_EQ(t.status, 1);
        QJsonObject const o = jsonLine(t.out.trimmed().toUtf8());
        EXPECT_EQ(o["error"].toInt(), r.error);
        QString const message = o["message"].toString();
        EXPECT_TRUE(message.startsWith(r.line)) << message.toStdString();
        // Longer than the fixed start means that the client's own text really follows it; the
        // start alone would say nothing about the cause.
        EXPECT_TRUE(message.size() > r.line.size()) << message.toStdString();
    }
}

// --- serve ------------------------------------------------------------------------

TEST_F(send_test, serve_applies_settings_changed_by_another_process_between_requests) {
    loopback_smtp_t second;
    ASSERT_TRUE(second.start());
    QProcess serve;
    start(serve, {"serve"}, environment());
    // A request is one line of JSON, and its line feed is what completes it. The id is the
    // caller's own and comes back in the answer.
    serve.write("{\"subject\":\"one\",\"text\":\"first\",\"id\":1}\n");
    QJsonObject const first = jsonLine(readAnswer(serve));
    // Compares the whole object, so an added, missing or renamed field fails too. The id returns
    // as the number 1, not as text.
    EXPECT_EQ(first, (QJsonObject{{"ok", true}, {"error", 0}, {"message", ""}, {"state", "delivered"}, {"outbox_id", 1},
                         {"id", 1}}));
    EXPECT_EQ(server.messages().size(), 1);

    // Stored after the first answer has been read, so serve is idle and the change cannot affect
    // the first request.
    ok({"settings", "set", "--port", QString::number(second.port())});  // another process
    serve.write("{\"subject\":\"two\",\"text\":\"second\",\"id\":\"b\"}\n");
    QJsonObject const answer = jsonLine(readAnswer(serve));
    EXPECT_TRUE(answer.value("ok").toBool()) << QJsonDocument(answer).toJson().toStdString();
    // A text id is returned as text, just as the number was returned as a number.
    EXPECT_EQ(answer.value("id").toString(), "b");
    ASSERT_TRUE(second.waitForMessages(1));
    EXPECT_TRUE(second.parsed(0).value("html").toString().contains("second"));
    // Still 1: the second request went to the new server instead of the old one or both.
    EXPECT_EQ(server.messages().size(), 1);

    // End of input is the regular way to stop serve; it finishes what it has and exits with 0.
    serve.closeWriteChannel();
    ASSERT_TRUE(serve.waitForFinished(30000));
    EXPECT_EQ(serve.exitCode(), 0);
}

// The engine's client is rebuilt from the changed settings before the next
// request reaches the engine: the sender the engine writes into the message
// is already the new one (the outbox, which attempts with the newest
// settings, would hide a late rebuild for everything else).
TEST_F(send_test, serve_writes_the_sender_another_process_just_stored) {
    QProcess serve;
    start(serve, {"serve"}, environment());
    serve.write("{\"subject\":\"one\",\"text\":\"first\",\"id\":1}\n");
    EXPECT_TRUE(jsonLine(readAnswer(serve)).value("ok").toBool());
    ok({"settings", "set", "--from", "night-desk@example.org"});  // another process
    serve.write("{\"subject\":\"two\",\"text\":\"second\",\"id\":2}\n");
    EXPECT_TRUE(jsonLine(readAnswer(serve)).value("ok").toBool());
    ASSERT_TRUE(server.waitForMessages(2));
    // Index 1 is the second message; the first was sent before the change. The envelope is checked
    // here and the From header below, as the two are set separately.
    EXPECT_EQ(server.messages().at(1).value("mail_from").toString(), "night-desk@example.org");
    EXPECT_TRUE(server.parsed(1).value("headers").toObject().value("From").toArray().at(0).toString().contains(
        "night-desk@example.org"));
    serve.closeWriteChannel();
    ASSERT_TRUE(serve.waitForFinished(30000));
    EXPECT_EQ(serve.exitCode(), 0);
}

TEST_F(send_test, serve_answers_refused_requests_and_goes_on) {
    QProcess serve;
    start(serve, {"serve"}, environment());
    // Four lines: one that is not JSON, an empty one, a request without text, and a good one. The
    // empty line gets no answer, so three are expected.
    serve.write("not json\n\n{\"subject\":\"s\"}\n{\"subject\":\"ok\",\"text\":\"fine\"}");
    serve.closeWriteChannel();  // the last line has no line feed: still a request
    ASSERT_TRUE(serve.waitForFinished(60000));
    EXPECT_EQ(serve.exitCode(), 0);
    QList<QByteArray> const lines = serve.readAllStandardOutput().split('\n');
    // Each answer ends with a line feed, so splitting gives the three answers and an empty last
    // piece, four in all.
    ASSERT_EQ(lines.size(), 4);  // three answers and the end
    // -1 marks a request that was refused before sending, distinct from the positive numbers of
    // SMTP outcomes such as 18.
    EXPECT_EQ(jsonLine(lines[0]).value("error").toInt(), -1);
    EXPECT_EQ(jsonLine(lines[1]).value("error").toInt(), -1);
    EXPECT_TRUE(jsonLine(lines[2]).value("ok").toBool());
    EXPECT_EQ(server.messages().size(), 1);
}

TEST_F(send_test, serve_reports_failures_with_the_reply) {
    loopback_smtp_t refusing;
    ASSERT_TRUE(refusing.start({"--reply", "MAIL=550"}));
    // Replaces the server stored by SetUp; the recipients stay.
    storeServer(refusing.port());
    QProcess serve;
    start(serve, {"serve"}, environment());
    serve.write("{\"subject\":\"s\",\"text\":\"t\"}\n");
    serve.closeWriteChannel();
    ASSERT_TRUE(serve.waitForFinished(60000));
    // There was a single request, so the whole output is one JSON document and needs no splitting.
    QJsonObject const answer = jsonLine(serve.readAllStandardOutput());
    EXPECT_FALSE(answer.value("ok").toBool());
    // The same number the test command prints as PermanentFailure, so both interfaces report a
    // refusal alike.
    EXPECT_EQ(answer.value("error").toInt(), 18);
    EXPECT_TRUE(answer.value("message").toString().contains("550"));
}

// A request written just before SIGTERM, and one whose transfer is still
// running: serve ends within 2 s with both committed and answered (queued,
// the attempt in flight abandoned); the next process delivers both, the one
// in flight at most twice.
TEST_F(tool_fixture_t, serve_ends_promptly_at_sigterm_and_keeps_what_is_in_flight) {
    loopback_smtp_t slow;
    // The delay keeps the first transfer open long enough for the signal to arrive in the middle
    // of it.
    ASSERT_TRUE(slow.start({"--delay-data", "4"}));
    storeServer(slow.port());
    ok({"recipients", "add", "ops@example.org"});
    QProcess serve;
    // The log level is needed by the loop below, which waits for a record on standard error.
    start(serve, {"serve", "--log-level", "4", "--rate", "0"}, environment());
    // Until the session has started a SIGTERM is the default one.
    QByteArray log;
    // Also ends when serve has exited, so a failed start does not loop for ever. The output is
    // collected in log because the awaited record may arrive in pieces.
    while (!log.contains("\tserve\tserving requests") && serve.state() == QProcess::Running) {
        serve.waitForReadyRead(100);
        log += serve.readAllStandardError();
    }
    serve.write("{\"subject\":\"first\",\"text\":\"1\",\"id\":1}\n{\"subject\":\"second\",\"text\":\"2\",\"id\":2}\n");
    // Pushes both requests into the pipe. The pause that follows gives serve time to read them and
    // begin the first transfer before the signal.
    serve.waitForBytesWritten(5000);
    QThread::msleep(300);
    QElapsedTimer stopping;
    stopping.start();
    serve.terminate();  // SIGTERM
    // Waits much longer than is allowed, so that a slow end fails on the measured time below and
    // not merely as a process that did not finish.
    ASSERT_TRUE(serve.waitForFinished(60000));
    EXPECT_LT(stopping.elapsed(), 2000);
    // A process killed by the default SIGTERM would count as crashed; a normal exit shows that
    // serve handled the signal itself.
    EXPECT_EQ(serve.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(serve.exitCode(), 0);
    QList<QByteArray> const lines = serve.readAllStandardOutput().split('\n');
    // Two answers and the empty piece after the last line feed.
    ASSERT_EQ(lines.size(), 3);
    // A set, because the order in which the two answers come is not part of the promise.
    QSet<int> ids;
    for (int i = 0; i < 2; ++i) {
        QJsonObject const a = jsonLine(lines[i]);
        // Queued even for the one being transferred: serve left before it learned the server's
        // verdict and so cannot call it delivered.
        EXPECT_EQ(a.value("state").toString(), "queued") << lines[i].toStdString();
        EXPECT_GT(a.value("outbox_id").toInt(), 0);
        ids.insert(a.value("id").toInt());
    }
    EXPECT_EQ(ids, (QSet<int>{1, 2}));
    // A new process on the same database; whatever it delivers must have been written there before
    // serve ended.
    tool_result_t const flushed = run({"outbox", "flush", "--rate", "0"});
    EXPECT_EQ(flushed.status, 0) << flushed.out.toStdString() << flushed.err.toStdString();
    ASSERT_TRUE(slow.waitForMessages(2));
    // Two requests plus one possible repeat make 3. The receiver may have taken the interrupted
    // message after serve was gone, and repeating it is preferred to losing it.
    EXPECT_LE(slow.messages().size(), 3) << "at most the one in flight twice";
}

// --- preview ----------------------------------------------------------------------

TEST_F(tool_fixture_t, preview_composes_with_the_stored_or_given_brand) {
    ok({"brand", "set", "SOLK"});
    EXPECT_TRUE(ok({"preview", "--subject", "Door", "--text", "open"}).contains("SOLK TAVENDO - Door"));
    QString const file = home.filePath("body.html");
    // The brand given here wins over the stored SOLK, and --html writes the composed page to the
    // file.
    ok({"preview", "--subject", "Door", "--text", "open", "--brand", "VARNEK", "--html", file});
    QFile html(file);
    ASSERT_TRUE(html.open(QIODevice::ReadOnly));
    EXPECT_TRUE(html.readAll().contains("VARNEK MIRELLO - Door"));
    EXPECT_EQ(ok({"brand", "show"}), "SOLK\n") << "--brand is for the preview only";
}

TEST_F(tool_fixture_t, preview_renders_a_png_with_chromium) {
    if (QStandardPaths::findExecutable("chromium").isEmpty()) GTEST_SKIP() << "no chromium on PATH";
    QString const png = home.filePath("body.png");
    // The signature check below needs a file written by this run, and the scratch home has none by
    // that name before.
    tool_result_t const r = run({"preview", "--subject", "Door", "--text", "open", "--brand", "PALUX", "--png", png});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    QFile f(png);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The eight bytes with which every PNG file starts. The length is given explicitly so that the
    // comparison covers exactly these.
    EXPECT_EQ(f.read(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
    tool_result_t const missing =
        run({"preview", "--subject", "s", "--text", "t", "--png", png, "--chromium", "/nonexistent/chromium"});
    // The picture from the first run is still there, so the status, not the presence of the file,
    // has to show that no browser could be started.
    EXPECT_EQ(missing.status, 2);
}
