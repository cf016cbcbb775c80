// smtp-notify's command line as a person types it: the parser's answers,
// help at every level, input from files and standard input, --json, and
// the manual page and completions generated from the command table.

#include "free_port.h"
#include "loopback_smtp_t.h"
#include "tool_fixture_t.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

// Text that is not a JSON object gives an empty object, so checks for a filled value fail there
// instead of crashing.
QJsonObject jsonLine(QString const& line) { return QJsonDocument::fromJson(line.toUtf8()).object(); }

// The files under folder (relative paths), to prove a command made none.
QStringList filesUnder(QString const& folder) {
    QStringList out;
    // Hidden lets the walk enter dot folders and list dot files; without it a database made below
    // such a folder would go unnoticed.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(folder).relativeFilePath(it.next());
    return out;
}

// Every command of the table, from the global help's "Commands:" block.
QStringList commandNames(QString const& help) {
    // Takes the leading lower-case words of each line between "Commands:" and the next empty line.
    // From "settings show [--json]" it keeps "settings show", because the bracket does not fit the
    // pattern.
    QStringList names;
    bool inBlock = false;
    for (QString const& line : help.split('\n')) {
        if (line == "Commands:") {
            inBlock = true;
            continue;
        }
        if (inBlock && line.isEmpty()) break;
        if (!inBlock) continue;
        QStringList words;
        for (QString const& w : line.trimmed().split(' ')) {
            // Two spaces in a row give an empty word, which fails the pattern too, so a
            // description set off by spaces is not taken into the name.
            if (!QRegularExpression("^[a-z]+$").match(w).hasMatch()) break;
            words << w;
        }
        names << words.join(' ');
    }
    return names;
}

}  // namespace

// --- what each command line answers first -----------------------------------------

struct answer_row_t {
    // Becomes part of the test's name through the lambda after the table, so it must be unique and
    // hold only letters, digits and underscores.
    char const* name;
    QStringList args;
    int status;
    bool onStderr;
    QString first;  // the exact first line; ending in "*": its beginning
};

// GoogleTest finds this overload by the argument's type and shows the row's name in its messages;
// without it a row would be printed as raw bytes.
void PrintTo(answer_row_t const& row, std::ostream* os) { *os << row.name; }

class command_line_test : public tool_fixture_t, public ::testing::WithParamInterface<answer_row_t> {};

// Runs the tool once for a row and looks at the first line of the stream the row names, so usage
// texts can grow below that line without touching the table.
TEST_P(command_line_test, first_line_and_status) {
    answer_row_t const& row = GetParam();
    tool_result_t const r = run(row.args);
    EXPECT_EQ(r.status, row.status) << r.out.toStdString() << r.err.toStdString();
    QString const text = row.onStderr ? r.err : r.out;
    QString const first = text.section('\n', 0, 0);
    // The star stands for the rest of the line: "smtp-notify *" asks for a line that begins with
    // "smtp-notify " and leaves the version after it open. The blank before the star is part of
    // what must match.
    if (row.first.endsWith('*')) {
        EXPECT_TRUE(first.startsWith(row.first.chopped(1))) << first.toStdString();
    } else {
        EXPECT_EQ(first, row.first);
    }
    if (row.status != 0) {
        EXPECT_TRUE(r.out.isEmpty()) << "a refusal prints nothing on standard output";
    }
}

// Each row becomes a test of its own, so a wrong answer to one command line leaves the others
// running. The wording is part of the check: whoever changes a message, a hint or a quotation mark
// in the tool must change the row too.
INSTANTIATE_TEST_SUITE_P(table, command_line_test,
    ::testing::Values(
        // --version is an option of its own, wherever it stands.
        answer_row_t{"version", {"--version"}, 0, false, "smtp-notify *"},
        answer_row_t{"version_short", {"-V"}, 0, false, "smtp-notify *"},
        answer_row_t{
            "version_among_options", {"--db", "D", "--version", "settings", "show"}, 0, false, "smtp-notify *"},
        // Usage of each level.
        answer_row_t{"nothing", {}, 2, true, "Usage: smtp-notify COMMAND [OPTIONS]"},
        answer_row_t{"help", {"help"}, 0, false, "Usage: smtp-notify COMMAND [OPTIONS]"},
        answer_row_t{"help_option", {"--help"}, 0, false, "Usage: smtp-notify COMMAND [OPTIONS]"},
        answer_row_t{"group_alone", {"settings"}, 2, true, "Usage: smtp-notify settings COMMAND [OPTIONS]"},
        answer_row_t{"help_group", {"help", "outbox"}, 0, false, "Usage: smtp-notify outbox COMMAND [OPTIONS]"},
        answer_row_t{
            "group_help_option", {"settings", "-h"}, 0, false, "Usage: smtp-notify settings COMMAND [OPTIONS]"},
        answer_row_t{
            "help_command", {"help", "settings", "show"}, 0, false, "Usage: smtp-notify settings show [--json]"},
        answer_row_t{"help_unknown", {"help", "bogus"}, 2, true,
            "smtp-notify: unknown command \"bogus\" (see smtp-notify help)"},
        // Misspellings.
        answer_row_t{"misspelt_group", {"setings", "show"}, 2, true,
            "smtp-notify: unknown command \"setings show\" (did you mean settings show?)"},
        answer_row_t{"misspelt_group_alone", {"setings"}, 2, true,
            "smtp-notify: unknown command \"setings\" (did you mean settings?)"},
        answer_row_t{"swapped_letters", {"sned", "--subject", "s"}, 2, true,
            "smtp-notify: unknown command \"sned\" (did you mean send?)"},
        answer_row_t{"misspelt_command_of_group", {"settings", "shwo"}, 2, true,
            "smtp-notify: unknown command \"settings shwo\" (did you mean settings show?)"},
        answer_row_t{"nothing_close", {"frobnicate"}, 2, true,
            "smtp-notify: unknown command \"frobnicate\" (see smtp-notify help)"},
        answer_row_t{"misspelt_option", {"send", "--subjet", "x", "--text", "t"}, 2, true,
            "smtp-notify: unknown option --subjet (did you mean --subject?)"},
        // An unknown option never takes the next word as its value.
        answer_row_t{"unknown_option_takes_no_value", {"--bogus", "brand", "show"}, 2, true,
            "smtp-notify: unknown option --bogus (see smtp-notify help)"},
        answer_row_t{"unknown_short_option", {"-x", "brand", "show"}, 2, true,
            "smtp-notify: unknown option -x (see smtp-notify help)"},
        answer_row_t{"option_of_another_command", {"recipients", "list", "--subject", "x"}, 2, true,
            "smtp-notify: recipients list does not take --subject (see smtp-notify help recipients list)"},
        answer_row_t{"option_close_to_one_of_the_command", {"recipients", "list", "--jsn"}, 2, true,
            "smtp-notify: unknown option --jsn (did you mean --json?)"},
        // Missing and malformed values.
        answer_row_t{"send_without_text", {"send", "--subject", "x"}, 2, true,
            "smtp-notify: send: --text (or --html) is missing"},
        answer_row_t{
            "send_without_subject", {"send", "--text", "x"}, 2, true, "smtp-notify: send: --subject is missing"},
        answer_row_t{"send_text_and_html", {"send", "--subject", "s", "--text", "t", "--html", "h"}, 2, true,
            "smtp-notify: send: give only one of --text, --html"},
        answer_row_t{"send_to_not_an_address", {"send", "--subject", "s", "--text", "t", "--to", "ops"}, 2, true,
            "smtp-notify: --to \"ops\" is not a plain e-mail address (like name@example.org)"},
        answer_row_t{"text_file_missing", {"preview", "--subject", "s", "--text-file", "/nonexistent/t.txt"}, 2, true,
            "smtp-notify: --text-file /nonexistent/t.txt: cannot read it"},
        answer_row_t{
            "preview_without_text", {"preview", "--subject", "s"}, 2, true, "smtp-notify: preview: --text is missing"},
        answer_row_t{"port_not_a_number", {"settings", "set", "--port", "abc"}, 2, true,
            "smtp-notify: --port \"abc\" is not a number"},
        answer_row_t{"port_out_of_range", {"test", "--port", "70000"}, 2, true,
            "smtp-notify: --port \"70000\" is out of range (1..65535)"},
        answer_row_t{"option_without_value", {"brand", "show", "--db"}, 2, true,
            "smtp-notify: option --db needs a value (see smtp-notify help)"},
        answer_row_t{"completion_of_unknown_shell", {"--completion", "fish"}, 2, true,
            "smtp-notify: --completion takes bash or zsh"},
        // What reads shows without a stored database.
        answer_row_t{"brand_default", {"brand", "show", "-q"}, 0, false, "PALUX"},
        answer_row_t{"settings_default", {"settings", "show"}, 0, false, "server: *"}),
    [](auto const& info) { return std::string(info.param.name); });

// Versions of the libraries are left open beyond Qt 5 and SQLite 3, but the list of mechanisms is
// matched to the end of its line, so adding, removing or reordering one fails here.
// MultilineOption makes ^ and $ match at each line; without it they would match only at the ends
// of the whole text.
TEST_F(tool_fixture_t, version_names_the_libraries_and_mechanisms) {
    QString const text = ok({"--version"});
    for (char const* line : {"^smtp-notify \\d+\\.\\d+\\.\\d+ \\(\\S+ \\S+\\)$", "^libcurl \\d+\\.\\d+", "^OpenSSL \\d",
             "^Qt 5\\.\\d+", "^SQLite 3\\.\\d+", "^AUTH mechanisms: PLAIN LOGIN CRAM-MD5 XOAUTH2$"})
        EXPECT_TRUE(QRegularExpression(line, QRegularExpression::MultilineOption).match(text).hasMatch())
            << line << "\n"
            << text.toStdString();
}

TEST_F(tool_fixture_t, command_help_ends_with_one_line_pointing_to_help) {
    QString const text = ok({"help", "send"});
    // Two line feeds before the pointer mean that an empty line sets it off from the options
    // above.
    EXPECT_TRUE(text.endsWith("\n\nCommon options and exit statuses: smtp-notify help\n")) << text.toStdString();
    EXPECT_FALSE(text.contains("Exit status:"));
    EXPECT_TRUE(ok({"help"}).contains("Exit status:"));
}

// Every command that only reads answers on a fresh machine and leaves
// nothing behind.
TEST_F(tool_fixture_t, reads_create_no_database) {
    for (QStringList const& c : {QStringList{"settings", "show"}, QStringList{"settings", "show", "--json"},
             QStringList{"recipients", "list"}, QStringList{"brand", "show"}, QStringList{"installation", "show"},
             QStringList{"devices", "list"}, QStringList{"oauth", "show"}, QStringList{"outbox", "list"}}) {
        tool_result_t const r = run(c);
        EXPECT_EQ(r.status, 0) << c.join(' ').toStdString() << ": " << r.err.toStdString();
    }
    // Checked once after the whole loop, so a failure lists the files but not the command that
    // made them. filesUnder() lists files, so a folder without a file in it does not count.
    EXPECT_EQ(filesUnder(home.path()), QStringList{});
}

TEST_F(tool_fixture_t, connection_and_auth_are_read_in_any_letter_case) {
    // The lower-case names and the blanks around cram-md5 are deliberate input: the values must
    // come back in the tool's own spelling, "STARTTLS" and "CRAM-MD5".
    ok({"settings", "set", "--server", "mail.example.org", "--user", "u@example.org", "--connection", "starttls",
        "--auth", " cram-md5 "});
    QString const shown = ok({"settings", "show"});
    // The line feeds on both sides pin the whole line, so a longer value or a key that merely ends
    // in "connection" does not match.
    EXPECT_TRUE(shown.contains("\nconnection: STARTTLS\n")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("\nauthentication: CRAM-MD5\n")) << shown.toStdString();
}

TEST_F(tool_fixture_t, settings_show_names_the_ca_source_and_the_files) {
    ok({"settings", "set", "--server", "mail.example.org", "--user", "u@example.org"});
    // An empty file is enough, because settings show is expected to name the CA file and succeed
    // whatever it holds.
    QFile ca(home.filePath("ca.pem"));
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.close();
    QString const text = ok({"settings", "show", "--ca-file", ca.fileName()});
    QString const database = QFileInfo(defaultDatabase()).absoluteFilePath();
    // %2 stands twice, for the database and for the outbox beside it. Passing both strings to one
    // arg() call replaces them in a single pass, so a percent sign in a path is not taken for a
    // place marker.
    EXPECT_TRUE(text.endsWith(QStringLiteral("ca: %1 (--ca-file)\ndatabase: %2\noutbox: %2.outbox\n")
                                  .arg(QFileInfo(ca).absoluteFilePath(), database)))
        << text.toStdString();

    QJsonObject const o = jsonLine(ok({"settings", "show", "--json"}));
    EXPECT_EQ(o["server"].toString(), "mail.example.org");
    // The settings stored above name no port, so this is the default one.
    EXPECT_EQ(o["port"].toInt(), 25);
    EXPECT_EQ(o["password"].toString(), "");
    EXPECT_EQ(o["database"].toString(), database);
    EXPECT_EQ(o["outbox"].toString(), database + ".outbox");
    // The --ca-file of the call before applied to that call alone; had it been stored, the source
    // would not read "default" here.
    EXPECT_EQ(o["ca_source"].toString(), "default");
}

// --- input and output of send -------------------------------------------------------

class send_io_test : public tool_fixture_t {
protected:
    loopback_smtp_t server;
    void SetUp() override {
        // The server must be running before its port can be stored. When the assertion fails,
        // SetUp() returns at once and GoogleTest does not run the test's body.
        ASSERT_TRUE(server.start());
        storeServer(server.port());
        ok({"recipients", "add", "ops@example.org", "--name", "Ops"});
    }
    // Messages are numbered from 0, so wait with waitForMessages(i + 1) before asking for message
    // i.
    QString html(int i) const { return server.parsed(i).value("html").toString(); }
};

TEST_F(send_io_test, text_from_standard_input_and_html_from_a_file) {
    // A lone "-" as the value of --text means standard input, which run() fills from its second
    // argument.
    tool_result_t const piped = run({"send", "--subject", "s", "--text", "-"}, "<p>from a pipe</p>\n");
    ASSERT_EQ(piped.status, 0) << piped.err.toStdString();
    ASSERT_TRUE(server.waitForMessages(1));
    EXPECT_TRUE(html(0).contains("<p>from a pipe</p>")) << html(0).toStdString();
    // A dash standing alone between two tags would mean that "-" itself was sent as the text
    // instead of being read as standard input.
    EXPECT_FALSE(html(0).contains(">-<"));

    QFile file(home.filePath("body.html"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The literal is split after the two bytes of the umlaut because a hex escape takes in every
    // hex digit that follows: "\xbc" directly before "be" would be read as one longer escape. The
    // expected text below is split for the same reason.
    file.write("<b>Kessel</b> \xc3\xbc"
               "berhitzt");
    file.close();
    ASSERT_EQ(run({"send", "--subject", "s", "--html-file", file.fileName()}).status, 0);
    // The count runs from the server's start, so the second message is waited for with 2, not 1.
    ASSERT_TRUE(server.waitForMessages(2));
    EXPECT_TRUE(html(1).contains(QString::fromUtf8("<b>Kessel</b> \xc3\xbc"
                                                   "berhitzt")))
        << html(1).toStdString();

    // Opening with WriteOnly empties the file first, so only the broken bytes remain. 0xff occurs
    // nowhere in valid UTF-8, so the command must refuse the file as bad input, with status 2.
    file.open(QIODevice::WriteOnly);
    file.write("\xff\xfe broken");
    file.close();
    tool_result_t const broken = run({"send", "--subject", "s", "--text-file", file.fileName()});
    EXPECT_EQ(broken.status, 2);
    EXPECT_TRUE(broken.err.contains("not UTF-8 text")) << broken.err.toStdString();
}

TEST_F(send_io_test, to_replaces_the_stored_recipients_and_json_is_the_outbox_entry) {
    tool_result_t const r = run(
        {"send", "--subject", "One-off", "--text", "t", "--to", "a@example.org", "--to", "b@example.org", "--json"});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    ASSERT_TRUE(server.waitForMessages(1));
    EXPECT_EQ(server.messages().at(0).value("rcpt_tos").toVariant().toStringList(),
        (QStringList{"a@example.org", "b@example.org"}));
    // The output ends in a line feed, which would give an empty last part; with that dropped, a
    // size of 1 means exactly one line.
    QStringList const lines = r.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << r.out.toStdString();
    QJsonObject const sent = jsonLine(lines.at(0));
    // The same object outbox list --json prints for the entry.
    QJsonObject const listed = jsonLine(ok({"outbox", "list", "--json"}).trimmed());
    // Objects are compared by content, so the order of the keys does not matter, but an extra,
    // missing or different value does.
    EXPECT_EQ(sent, listed);
    EXPECT_EQ(sent["state"].toString(), "delivered");
    EXPECT_EQ(sent["recipients"].toArray().size(), 2);
    QString const messageId =
        server.parsed(0).value("headers").toObject().value("Message-ID").toArray().at(0).toString();
    // The entry keeps the id without angle brackets while the header carries them, so they are
    // added before comparing.
    EXPECT_EQ("<" + sent["message_id"].toString() + ">", messageId);

    // Without --to the stored recipient is used again, which shows that the two addresses above
    // applied to one message and were not stored.
    tool_result_t const plain = run({"send", "--subject", "s", "--text", "t"});
    ASSERT_EQ(plain.status, 0);
    ASSERT_TRUE(server.waitForMessages(2));
    EXPECT_EQ(server.messages().at(1).value("rcpt_tos").toVariant().toStringList(), QStringList{"ops@example.org"});
    QString const id = server.parsed(1).value("headers").toObject().value("Message-ID").toArray().at(0).toString();
    // The plain output names the id with its angle brackets as the header has it, and the word
    // "recipient" stands in the singular for one address.
    EXPECT_EQ(plain.out, "sent " + id + " to 1 recipient\n");
    EXPECT_TRUE(run({"send", "--subject", "s", "--text", "t", "-q"}).out.isEmpty()) << "--quiet";
}

TEST_F(send_io_test, recipients_list_and_test_as_json) {
    QJsonObject const r = jsonLine(ok({"recipients", "list", "--json"}).trimmed());
    EXPECT_EQ(r["address"].toString(), "ops@example.org");
    EXPECT_EQ(r["name"].toString(), "Ops");
    EXPECT_EQ(r["key"].toString().size(), 10);

    QJsonObject const passed = jsonLine(ok({"test", "--json"}).trimmed());
    // The whole object is compared, so a key added to the answer must be added here as well.
    EXPECT_EQ(passed, (QJsonObject{{"ok", true}, {"error", 0}, {"error_name", "NoError"}, {"message", ""}}));
    // Counts on nothing listening at the port from freePort(), so that connecting fails. The
    // answer must still be JSON on standard output although the status is 1; which error it is
    // stays open, as long as it is not 0 and has a name.
    tool_result_t const failed = run({"test", "--json", "--port", QString::number(freePort())});
    EXPECT_EQ(failed.status, 1);
    QJsonObject const f = jsonLine(failed.out.trimmed());
    EXPECT_FALSE(f["ok"].toBool());
    EXPECT_NE(f["error"].toInt(), 0);
    EXPECT_FALSE(f["error_name"].toString().isEmpty());
}

// --- the manual page and the completions ----------------------------------------------

TEST_F(tool_fixture_t, man_page_and_completions_carry_every_command) {
    QStringList const names = commandNames(ok({"help"}));
    // Guards the loop below: if the layout of the help changed and commandNames() found nothing,
    // the loop would run over no names and pass without checking.
    ASSERT_GT(names.size(), 20);
    QString const man = ok({"--man"});
    // In the source of a manual page a hyphen that must print as a minus sign is written "\-", so
    // the expected text escapes it.
    EXPECT_TRUE(man.startsWith(".TH SMTP\\-NOTIFY 1 "));
    QString const bash = ok({"--completion", "bash"});
    QString const zsh = ok({"--completion", "zsh"});
    for (QString const& name : names) {
        // A name must be followed by a blank, when arguments come after it, or by the end of the
        // line. Without that "send" would also be found at the start of a longer name.
        EXPECT_TRUE(man.contains("\n.B smtp\\-notify " + QString(name).replace('-', "\\-") + ' ') ||
                    man.contains("\n.B smtp\\-notify " + name + '\n'))
            << name.toStdString();
        // Both scripts are expected to hold a case pattern with the name in quotes. The blanks
        // inside the quotes belong to the pattern and make it match whole words.
        EXPECT_TRUE(bash.contains("*\" " + name + " \"*)")) << name.toStdString();
        EXPECT_TRUE(zsh.contains("*\" " + name + " \"*)")) << name.toStdString();
    }
#ifdef SMTP_NOTIFY_SHARE_DIR
    // The build installs what the tool prints (not generated in a cross build).
    for (auto const& [file, text] : {std::pair<char const*, QString>{"man1/smtp-notify.1", man},
             {"bash/smtp-notify", bash}, {"zsh/_smtp-notify", zsh}}) {
        // The macro is a string literal and joins with the slash at compile time. The installed
        // files must equal what the binary prints now, so a folder filled by another build of the
        // command table fails here.
        QFile generated(QStringLiteral(SMTP_NOTIFY_SHARE_DIR "/") + file);
        ASSERT_TRUE(generated.open(QIODevice::ReadOnly)) << file;
        EXPECT_EQ(QString::fromUtf8(generated.readAll()), text) << file;
    }
#endif
}

// The bash completion, run by bash: each level offers its words.
TEST_F(tool_fixture_t, bash_completion_offers_each_level) {
    // The rows go from the first word through a group's commands to options and the values of an
    // option. An empty cur stands for a cursor after a blank, where everything possible at that
    // place is offered.
    struct {
        QString line;  // the words before the one completed
        QString cur;
        QString offered;
    } const rows[] = {
        {"", "se", "send serve settings"},
        {"settings", "", "set show"},
        {"outbox", "", "drop flush list run"},
        {"recipients list", "--", "--json --ca-file --db --log-level --help --quiet --version"},
        {"settings set --connection", "", "TCP STARTTLS SSL"},
    };
    QString const script = home.filePath("completion.bash");
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(ok({"--completion", "bash"}).toUtf8());
    file.close();
    for (auto const& row : rows) {
        QStringList words{"smtp-notify"};
        if (!row.line.isEmpty()) words += row.line.split(' ');
        // Added even when it is empty, since COMP_CWORD must point at it. For "settings" with an
        // empty cur the words are smtp-notify, settings and an empty one, so the index is 3 - 1 =
        // 2.
        words << row.cur;
        QStringList quoted;
        // Without the quotes bash would drop an empty word and the index would point past the end
        // of the array. The words of the rows hold no single quote themselves, so no further
        // escaping is needed.
        for (QString const& w : words) quoted << "'" + w + "'";
        // Loads the script, sets the variables that bash fills before it calls a completion
        // function, and calls the function directly. What it leaves in COMPREPLY is sorted and
        // joined by blanks; the blank at the end is trimmed before comparing.
        QString const program = QStringLiteral(". '%1'; COMP_WORDS=(%2); COMP_CWORD=%3; _smtp_notify; "
                                               "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '")
                                    .arg(script, quoted.join(' '))
                                    .arg(words.size() - 1);
        QProcess bash;
        bash.start("bash", {"-c", program});
        ASSERT_TRUE(bash.waitForFinished(10000));
        // Both sides are sorted, so a row may list its words in any order: "TCP STARTTLS SSL" is
        // compared as "SSL STARTTLS TCP".
        QStringList expected = row.offered.split(' ');
        expected.sort();
        EXPECT_EQ(QString::fromUtf8(bash.readAllStandardOutput()).trimmed(), expected.join(' '))
            << row.line.toStdString();
    }
}

// --- at a terminal (a pseudo-terminal from Python's pty) ------------------------------

// Runs the tool on a pseudo-terminal (standard input, output and error),
// typing answer once a prompt ends with ": "; what the terminal showed.
tool_result_t atTerminal(
    tool_fixture_t const& fixture, QProcessEnvironment const& env, QStringList const& args, QString const& answer) {
    QProcess p;
    p.setProcessEnvironment(env);
    // The helper script takes the answer to type first, then the program to run and its arguments.
    // An empty answer is passed by the tests that expect no prompt.
    p.start("python3", QStringList{SMTP_NOTIFY_PTY_RUN, answer, SMTP_NOTIFY_BINARY} + args);
    tool_result_t r;
    // After 60 s without an end the result goes back as it was made, without any output, so the
    // caller's checks of the text fail.
    if (!p.waitForFinished(60000)) return r;
    (void)fixture;
    r.status = p.exitCode();
    // Holds everything the terminal showed, the tool's standard error included, as both go to the
    // pseudo-terminal; err is left with what the helper itself writes. The terminal turns each
    // line feed into "\r\n", so expected texts must have it that way.
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

TEST_F(tool_fixture_t, password_stdin_at_a_terminal_prompts_without_echo) {
    tool_result_t const r = atTerminal(*this, environment(),
        {"settings", "set", "--server", "mail.example.org", "--user", "u@example.org", "--password-stdin"},
        "hunter2-secret");
    ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
    // The line break follows the prompt directly, so none of the typed characters came back
    // between them.
    EXPECT_TRUE(r.out.startsWith("password for u@example.org at mail.example.org: \r\n")) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("hunter2")) << "echoed: " << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("settings stored"));
    // Shows that the password was stored, as one that is not set is shown as an empty value in the
    // JSON form. The value itself is masked.
    EXPECT_TRUE(ok({"settings", "show"}).contains("password: ********"));
    // From a pipe: no prompt, the input as the password.
    tool_result_t const piped = run({"settings", "set", "--password-stdin"}, "other\n");
    EXPECT_EQ(piped.status, 0);
    EXPECT_FALSE(piped.err.contains("password for")) << piped.err.toStdString();
}

// --- preview ------------------------------------------------------------------------

namespace {

// A stand-in for Chromium: notes that it ran, prints noise, fails.
QString fakeChromium(QString const& folder) {
    // The script leaves its mark, chromium-ran, in its own folder, found through $0. A test that
    // passes home.path() must therefore look for the mark there.
    QString const path = folder + "/fake-chromium";
    QFile script(path);
    script.open(QIODevice::WriteOnly);
    script.write("#!/bin/sh\ntouch \"$(dirname \"$0\")/chromium-ran\"\n"
                 "echo '[0101/000000.000000:ERROR:bus.cc(407)] Failed to connect to the bus' >&2\nexit 1\n");
    script.close();
    // Without the owner's execute permission the script could not be started, and the mark would
    // be missing for the wrong reason.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

}  // namespace

TEST_F(tool_fixture_t, preview_shows_the_whole_message_and_writes_an_eml) {
    ok({"settings", "set", "--server", "mail.example.org", "--user", "panel@example.org"});
    ok({"recipients", "add", "ops@example.org"});
    ok({"recipients", "add", "night@example.org"});
    QString const shown = ok({"preview", "--subject", "Door", "--text", "<p>Front door open</p>"});
    QStringList const lines = shown.split('\n');
    EXPECT_TRUE(lines.contains("From: panel@example.org")) << shown.toStdString();
    // The Bcc header is folded: a line that begins with a blank continues the one before, so the
    // two addresses form one header.
    EXPECT_TRUE(shown.contains("\nBcc: ops@example.org,\n night@example.org\nSubject: Door\n")) << shown.toStdString();
    int const text = lines.indexOf("--- text/plain ---");
    int const html = lines.indexOf("--- text/html ---");
    // indexOf() gives -1 for a missing line, and 0 would mean that no header stands before the
    // text part, so only a position above 0 will do.
    ASSERT_GT(text, 0);
    ASSERT_GT(html, text);
    // contains() on a list compares whole lines, so the plain part must hold the sentence without
    // its paragraph tags. The range runs from one heading up to the other and leaves the HTML part
    // out.
    EXPECT_TRUE(lines.mid(text, html - text).contains("Front door open"));
    EXPECT_TRUE(shown.contains("<p>Front door open</p>"));

    QString const eml = home.filePath("door.eml");
    EXPECT_EQ(ok({"preview", "--subject", "Door", "--text", "open", "--eml", eml}), eml + "\n");
    // Read by a parser we did not write.
    QProcess python;
    python.start("python3", {"-c",
                                "import email,sys\n"
                                "m=email.message_from_bytes(open(sys.argv[1],'rb').read())\n"
                                "print(m['From'],m['Bcc'].replace('\\r\\n',''),m['Subject'],len(m.defects),"
                                "','.join(p.get_content_type() for p in m.walk()))",
                                eml});
    ASSERT_TRUE(python.waitForFinished(20000));
    // The 0 is the number of defects. walk() names the container first and then its parts in
    // order; the HTML stands last because a mail program prefers the last alternative it can show.
    EXPECT_EQ(QString::fromUtf8(python.readAllStandardOutput()).trimmed(),
        "panel@example.org ops@example.org, night@example.org Door 0 multipart/alternative,text/plain,text/html");
}

TEST_F(tool_fixture_t, preview_checks_output_paths_before_chromium_and_keeps_its_noise_in_the_log) {
    QString const chromium = fakeChromium(home.path());
    QString const ran = home.filePath("chromium-ran");
    // Two ways a path cannot be written: its folder does not exist, or it is a folder itself. Both
    // must be refused as usage errors, with status 2.
    for (QString const& png : {QString("/nonexistent/p.png"), home.path()}) {
        tool_result_t const r = run({"preview", "--subject", "s", "--text", "t", "--png", png, "--chromium", chromium});
        EXPECT_EQ(r.status, 2) << png.toStdString();
        EXPECT_TRUE(r.err.startsWith("smtp-notify: --png " + png + ": ")) << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(ran)) << "Chromium started for a path that cannot be written";
    }
    tool_result_t const failed =
        run({"preview", "--subject", "s", "--text", "t", "--png", home.filePath("p.png"), "--chromium", chromium});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(QFile::exists(ran));
    EXPECT_EQ(failed.err.count('\n'), 1) << failed.err.toStdString();
    EXPECT_FALSE(failed.err.contains("Failed to connect to the bus")) << failed.err.toStdString();
    tool_result_t const logged = run({"preview", "--subject", "s", "--text", "t", "--png", home.filePath("p.png"),
        "--chromium", chromium, "--log-level", "6"});
    // Level 6 is the most detailed one, and the line has the three fields of stderr_log_t
    // separated by tabs: the level, "chromium" in the function's place and the noise as the
    // message.
    EXPECT_TRUE(logged.err.contains("6\tchromium\t[0101/000000.000000:ERROR:bus.cc(407)] Failed to connect to the bus"))
        << logged.err.toStdString();
}

TEST_F(tool_fixture_t, preview_png_is_cropped_to_the_content_at_the_width_asked) {
    // Skipped rather than failed where Chromium is not installed, as the picture can only be made
    // by the real program.
    if (QStandardPaths::findExecutable("chromium").isEmpty()) GTEST_SKIP() << "no chromium on PATH";
    QString const png = home.filePath("phone.png");
    tool_result_t const r = run({"preview", "--subject", "Door", "--text", "open", "--png", png, "--width", "375"});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    QFile f(png);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // 24 bytes reach just past the picture's size: 8 of signature, 4 of chunk length, 4 of chunk
    // type, then width at 16 and height at 20, each 4 bytes with the highest first.
    QByteArray const head = f.read(24);
    ASSERT_EQ(head.left(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](int at) {
        // The step through quint8 matters because char may be signed: a byte of 0x80 or more would
        // spread its sign over the higher bits. The expected width of 375 is stored as 00 00 01
        // 77, and 1 * 256 + 119 gives 375.
        return (quint32(quint8(head[at])) << 24) | (quint32(quint8(head[at + 1])) << 16) |
               (quint32(quint8(head[at + 2])) << 8) | quint32(quint8(head[at + 3]));
    };
    EXPECT_EQ(be32(16), 375u);
    EXPECT_GT(be32(20), 60u) << "the content is in the picture";
    EXPECT_LT(be32(20), 400u) << "no empty window below the content";
}

// While send waits at a terminal: one status line naming the stage the
// session is in, its seconds counted up in place, erased before the result.
namespace {

// Describes one place where the server stalls and the text the status line must show there. The
// stall must last longer than 2 s, or the count would never reach " (2 s)...".
struct stage_row_t {
    char const* name;
    QStringList serverOptions;  // a server that stops answering at one stage for 3 s
    // Passed on as the value of --auth when the settings are stored. The login row needs a real
    // mechanism, since without one the session sends no AUTH command to wait on.
    char const* auth;
    char const* line;  // the stage after 2 s of it
    bool answers;      // false: never answers; the tool is stopped after 3.5 s
};

void PrintTo(stage_row_t const& row, std::ostream* os) { *os << row.name; }

class status_stage_test : public tool_fixture_t, public ::testing::WithParamInterface<stage_row_t> {};

// Has to be a text that occurs nowhere else in the output, as the test proves by its absence that
// the line never shows the password.
const QString kStatusPassword = QStringLiteral("Status-Pa55word");

}  // namespace

TEST_P(status_stage_test, send_at_a_terminal_names_the_stage_it_waits_in) {
    stage_row_t const row = GetParam();
    loopback_smtp_t server;
    ASSERT_TRUE(
        server.start(QStringList{"--user", "panel@example.org", "--password", kStatusPassword} + row.serverOptions));
    QProcessEnvironment env = environment();
    // Given to the one call that stores the settings. The send further down gets an environment
    // without it and so works with the stored password.
    env.insert("SMTP_NOTIFY_PASSWORD", kStatusPassword);
    ASSERT_EQ(run({"settings", "set", "--server", "127.0.0.1", "--port", QString::number(server.port()), "--user",
                      "panel@example.org", "--connection", "TCP", "--auth", row.auth},
                  {}, &env)
                  .status,
        0);
    ok({"recipients", "add", "ops@example.org"});
    QProcessEnvironment bounded = environment();
    // A server that never answers would keep the tool waiting, so the helper ends it after 3.5 s.
    // That is late enough for the last text checked, which appears 2 s into the stage.
    if (!row.answers) bounded.insert("PTY_RUN_SECONDS", "3.5");
    tool_result_t const r = atTerminal(*this, bounded, {"send", "--subject", "s", "--text", "t"}, "");
    QString const stage = QString::fromUtf8(row.line);
    // The three texts follow from status_stages_t::text(): no count during the first second, then
    // 1 and 2. Each must begin with a carriage return and end with the erase sequence, which is
    // how status_line_t writes over the line before.
    for (QString const& seconds : {QStringLiteral("..."), QStringLiteral(" (1 s)..."), QStringLiteral(" (2 s)...")})
        EXPECT_TRUE(r.out.contains("\r" + stage + seconds + "\x1b[K"))
            << "counted up in place: " << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(kStatusPassword)) << r.out.toStdString();
    if (row.answers) {
        EXPECT_EQ(r.status, 0) << r.out.toStdString();
        // Reads the end of the output in order: the erase sequence closing the last status text, a
        // carriage return and a second erase from clear(), then the result. The $ at the end
        // allows nothing after it.
        EXPECT_TRUE(
            QRegularExpression("\\x1b\\[K\\r\\x1b\\[Ksent <[^>]+> to 1 recipient\\r\\n$").match(r.out).hasMatch())
            << "erased before the result: " << r.out.toStdString();
    }
}

// Each row stalls the server at another step, so together they walk through a session from the
// greeting to the accepted message. The connection is plain TCP, which is why the first wait is
// for the greeting and not for a handshake.
INSTANTIATE_TEST_SUITE_P(stages, status_stage_test,
    ::testing::Values(
        stage_row_t{"greeting_never_comes", {"--silent"}, "NONE", "waiting for the server's greeting", false},
        stage_row_t{"capabilities", {"--delay", "EHLO=3"}, "NONE", "waiting for the server's capabilities", true},
        stage_row_t{"login", {"--delay", "AUTH=3"}, "PLAIN", "logging in", true},
        stage_row_t{"envelope", {"--delay", "MAIL=3"}, "NONE", "sending the message", true},
        stage_row_t{
            "data_accepted", {"--delay-data", "3"}, "NONE", "waiting for the server to accept the message", true}),
    [](auto const& info) { return std::string(info.param.name); });

// A second send right after the first waits for the send rate, counted
// down; nothing of the line with --quiet, with --debug or into a pipe.
TEST_F(tool_fixture_t, send_at_a_terminal_counts_down_the_rate_wait_and_is_silent_otherwise) {
    loopback_smtp_t server;
    ASSERT_TRUE(server.start());
    storeServer(server.port());
    ok({"recipients", "add", "ops@example.org"});
    QStringList const send{"send", "--subject", "s", "--text", "t", "--rate", "12"};  // one every 5 s
    tool_result_t const first = atTerminal(*this, environment(), send, "");
    ASSERT_EQ(first.status, 0) << first.out.toStdString();
    // No message went out before this one, so the first send has nothing to wait for.
    EXPECT_FALSE(first.out.contains("for the send rate")) << first.out.toStdString();
    tool_result_t const second = atTerminal(*this, environment(), send, "");
    ASSERT_EQ(second.status, 0) << second.out.toStdString();
    // Part of the 5 s passes between the two runs, so only the last three counts are sure to
    // appear and are checked. They must follow each other directly, as show() writes nothing while
    // the text stays the same.
    EXPECT_TRUE(second.out.contains("\rwaiting 3 s for the send rate...\x1b[K\rwaiting 2 s for the send rate...\x1b["
                                    "K\rwaiting 1 s for the send rate...\x1b[K"))
        << "counted down in place: " << second.out.toStdString();
    EXPECT_TRUE(
        QRegularExpression("\\x1b\\[K\\r\\x1b\\[Ksent <[^>]+> to 1 recipient\\r\\n$").match(second.out).hasMatch())
        << "erased before the result: " << second.out.toStdString();

    // The same wait, and not a character of the line.
    tool_result_t const quiet = atTerminal(*this, environment(), send + QStringList{"-q"}, "");
    EXPECT_EQ(quiet.status, 0);
    // With -q the result line is left out as well, so the terminal must show nothing at all.
    EXPECT_EQ(quiet.out, "") << quiet.out.toStdString();
    tool_result_t const debug = atTerminal(*this, environment(), send + QStringList{"--debug"}, "");
    EXPECT_EQ(debug.status, 0);
    EXPECT_TRUE(debug.out.contains("C: EHLO")) << debug.out.toStdString();
    // The erase sequence is part of every status text and of nothing else here, so its absence
    // shows that the line was off. The transcript goes to the same terminal and would be broken up
    // by it.
    EXPECT_FALSE(debug.out.contains("\x1b[K")) << "no status line amid the transcript: " << debug.out.toStdString();
    tool_result_t const piped = run(send);
    EXPECT_EQ(piped.status, 0);
    // run() gives the tool pipes instead of a terminal, so the status line stays off although this
    // send has to wait for the rate too.
    EXPECT_EQ(piped.err, "") << "no status line into a pipe";
}
