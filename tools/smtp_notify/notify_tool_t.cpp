/*
 * Runs one smtp-notify command per process. The table in commands() feeds the option parser, the
 * help, the manual page, the shell completions and the dispatch: run() checks the line against it,
 * calls setUp() for environment and logging, and then calls the handler of the matching row.
 * Handlers for stored data open the database through openDatabase(), while send, serve, the outbox
 * workers and the plain test start a notify_host_t, which owns database and engine on its own
 * thread. Callbacks of the host come back to this thread, so the handlers that need them wait in
 * an event loop. What a handler returns is the exit status, with 2 from bad() for refused input.
 */
#include "notify_tool_t.h"

#include "chromium_renderer_t.h"
#include "debug_transcript_t.h"
#include "notify_host_t.h"
#include "oauth_commands_t.h"
#include "outbox_commands_t.h"
#include "output_escape_t.h"
#include "probe_command_t.h"
#include "serve_session_t.h"
#include "status_line_t.h"
#include "status_stages_t.h"
#include "stop_signal_t.h"
#include "stderr_log_t.h"
#include "stdin_reader_t.h"
#include "tool_output_t.h"

#include "classlogs.h"
#include "database_t.h"
#include "http_read_config_server_t.h"
#include "ps_default_t.h"
#include "ps_smtp_notify_t.h"
#include "email_message_t.h"
#include "smtp_client_t.h"
#include "smtp_outbox_state_t.h"
#include "smtp_outbox_t.h"
#include "tavrin_option_t.h"
#include "template_snmp_email_t.h"
#include "type_brand_t.h"
#include "type_smtp_auth_type_t.h"
#include "type_smtp_connection_type_t.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QRegularExpression>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QTextStream>
#include <QTimer>

#include <curl/curl.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <cerrno>
#include <termios.h>
#include <unistd.h>

using database::database_t;
using database::definition::type_brand_t;
using database::definition::smtp::type_smtp_auth_type_t;
using database::definition::smtp::type_smtp_connection_type_t;
using database::persistent::objects::ps_smtp_notify_t;

namespace {

// What retries a queued notification, for the "queued" line.
QString retriedBy() { return QStringLiteral("retried by smtp-notify outbox run (or serve)"); }

// run() lets these pass for every command without a look at the command's own list, and the
// completion scripts offer them at each level. An option that is neither here nor in the row of
// the command is refused.
const QStringList common_options = {QStringLiteral("--ca-file"), QStringLiteral("--db"), QStringLiteral("--log-level"),
    QStringLiteral("--help"), QStringLiteral("--quiet"), QStringLiteral("--version")};
// Options that take no value, and those that may be given more than once;
// every other option of the table takes one value.
const QStringList flag_options = {QStringLiteral("--help"), QStringLiteral("--version"), QStringLiteral("--quiet"),
    QStringLiteral("--password-stdin"), QStringLiteral("--client-secret-stdin"), QStringLiteral("--json"),
    QStringLiteral("--all"), QStringLiteral("--man"), QStringLiteral("--debug"), QStringLiteral("--login-only"),
    QStringLiteral("--once")};
// Commands that only read: they never create a database file.
const QStringList read_only_commands = {QStringLiteral("settings show"), QStringLiteral("recipients list"),
    QStringLiteral("brand show"), QStringLiteral("installation show"), QStringLiteral("devices list"),
    QStringLiteral("oauth show"), QStringLiteral("preview"), QStringLiteral("probe")};
// Print the manual page and a shell's completion (the build installs them).
const QStringList generator_options = {QStringLiteral("--man"), QStringLiteral("--completion")};
// The kind belongs to the name and not to the command, so --to parses as repeatable wherever a
// command lists it. send reads the whole list with values().
const QStringList repeated_options = {QStringLiteral("--to")};
// Named so that their refusal can explain itself.
const QStringList refused_options = {QStringLiteral("--password"), QStringLiteral("--client-secret")};
// The alternatives for the text of a notification; inputText() accepts exactly one of them. For
// preview it leaves the --html names out, because there --html names a file to write.
const QStringList input_options = {
    QStringLiteral("--text"), QStringLiteral("--text-file"), QStringLiteral("--html"), QStringLiteral("--html-file")};
// Shared by settings set, test and probe, and laid over the stored settings by
// mergeServerOptions(). settingsSet() also walks this list to find out whether there is anything
// to set.
const QStringList server_options = {QStringLiteral("--server"), QStringLiteral("--port"), QStringLiteral("--user"),
    QStringLiteral("--connection"), QStringLiteral("--auth"), QStringLiteral("--password-stdin")};

// One line each, escaped (output_escape_t): nothing stored or given can
// end a line early or reach the terminal as a control.
auto& out = tool_output_t::out;
auto& outFields = tool_output_t::outFields;
auto& err = tool_output_t::err;
auto& hasControl = tool_output_t::hasControl;
auto& errorName = tool_output_t::errorName;

// Once per run, whatever the log level: a database file others may read
// exposes the SMTP password.
void warnLooseDatabase(QString const& path) {
    // The flag is set only when a warning is printed. test, for one, passes here in openDatabase()
    // and again after the host has opened the same file, and the flag keeps that to one line.
    static bool warned = false;
    QString const problem = database_t::modeProblem(path);
    if (warned || problem.isEmpty()) return;
    warned = true;
    err(QStringLiteral("warning: ") + problem + QStringLiteral(" (chmod 600 it)"));
}

// "sent MESSAGE-ID to N recipients", from the outbox entry of the send.
QString sentLine(QString const& outboxFile, qint64 id) {
    // Falls back to the bare word when the send left no entry, when the outbox file does not exist
    // or when the entry cannot be read, so a successful send still gets its confirmation. The test
    // for the file comes before open(), so a lookup does not open an outbox that is not there.
    smtp_outbox_t::entry_t e;
    if (id == 0 || !QFileInfo::exists(outboxFile) || !smtp_outbox_t::open(outboxFile)->entry(id, &e))
        return QStringLiteral("sent");
    int accepted = 0;
    // Only recipients in the delivered state count. Of three recipients with one refused the line
    // says "to 2 recipients"; exactly one accepted drops the plural s.
    for (auto const& r : e.recipients) accepted += r.stateValue() == smtp_recipient_state_t::delivered ? 1 : 0;
    return QStringLiteral("sent <%1> to %2 recipient%3")
        .arg(QString::fromLatin1(e.messageId))
        .arg(accepted)
        .arg(accepted == 1 ? QString() : QStringLiteral("s"));
}

// One row of the command table. The name is one word, or two with a single space between them; the
// number of spaces tells run() how many words to cut off before the operands. The options are the
// command's own, without the common ones. The handler is called after setUp() has succeeded, and
// its result becomes the exit status.
struct command_t {
    QString name;
    int operands;  // exact number of words after the command; -1: checked by the command
    QStringList options;
    QString synopsis;
    QString help;
    int (notify_tool_t::*handler)();
};

// Help, manual page and refusal messages all take the accepted texts from here, so what a user is
// told is the same list that mergeServerOptions() compares with.
QString connectionTexts() { return type_smtp_connection_type_t::texts().join(QStringLiteral(", ")); }
QString authTexts() { return type_smtp_auth_type_t::texts().join(QStringLiteral(", ")); }

// The password rule told here is carried out by mergeServerOptions(): standard input first, then
// the environment variable, then the stored password while server and user stay the same.
QString serverOptionsHelp() {
    return QStringLiteral("  --server HOST        SMTP server host name or address\n"
                          "  --port N             1..65535\n"
                          "  --user NAME          account name (an address is also the sender)\n"
                          "  --connection TEXT    one of: %1\n"
                          "  --auth TEXT          one of: %2\n"
                          "  --password-stdin     read the password from standard input (one trailing\n"
                          "                       CRLF or LF removed; at most 16 KiB of UTF-8, no NUL);\n"
                          "                       else SMTP_NOTIFY_PASSWORD is used\n"
                          "                       when set. Without either the stored password is kept\n"
                          "                       only while server and user stay the same.\n")
        .arg(connectionTexts(), authTexts());
}

QString inputHelp() {
    return QStringLiteral("  --text T             the text, inserted into the HTML body as given (markup allowed)\n"
                          "  --html H             the same, for a fragment of HTML\n"
                          "  --text-file F, --html-file F   read it from a file (UTF-8)\n"
                          "                       (\"-\" as T or H: read it from standard input)\n");
}

// Built once, on first use, and handed out by reference. findCommand() returns pointers into it
// and run() holds one until the handler has returned, so the table must stay unchanged for the
// life of the process. A new row appears in help, manual page and completion without further work
// there.
QList<command_t> const& commands() {
    static const QList<command_t> table = {
        {QStringLiteral("settings set"), 0, server_options + QStringList{QStringLiteral("--from")},
            QStringLiteral(
                "settings set [--server H] [--port P] [--user U] [--connection C] [--auth A] [--password-stdin]"
                " [--from ADDRESS]"),
            QStringLiteral("Stores the SMTP settings; options not given keep their stored value.\n") +
                serverOptionsHelp() +
                QStringLiteral("  --from ADDRESS       sender of the notifications (empty: cleared); without it\n"
                               "                       the user name is the sender when it is an address\n"),
            &notify_tool_t::settingsSet},
        {QStringLiteral("settings show"), 0, {QStringLiteral("--json")}, QStringLiteral("settings show [--json]"),
            QStringLiteral("Prints the stored SMTP settings, the password masked, the CA source in force, the\n"
                           "database file and the outbox file; --json: one JSON object.\n"),
            &notify_tool_t::settingsShow},
        {QStringLiteral("recipients add"), 1, {QStringLiteral("--name")},
            QStringLiteral("recipients add ADDRESS [--name NAME]"),
            QStringLiteral("Adds a recipient (a plain address such as ops@example.org) and prints its key.\n"),
            &notify_tool_t::recipientsAdd},
        {QStringLiteral("recipients list"), 0, {QStringLiteral("--json")}, QStringLiteral("recipients list [--json]"),
            QStringLiteral("Prints KEY<TAB>ADDRESS<TAB>NAME for each recipient, in the order added; --json: one\n"
                           "JSON object {\"key\", \"address\", \"name\"} per line.\n"),
            &notify_tool_t::recipientsList},
        {QStringLiteral("recipients remove"), 1, {}, QStringLiteral("recipients remove KEY"),
            QStringLiteral("Removes the recipient with the key (see recipients list).\n"),
            &notify_tool_t::recipientsRemove},
        {QStringLiteral("brand set"), 1, {}, QStringLiteral("brand set BRAND"),
            QStringLiteral("Stores the brand of the notifications: PALUX, VARNEK or SOLK.\n"),
            &notify_tool_t::brandSet},
        {QStringLiteral("brand show"), 0, {}, QStringLiteral("brand show"),
            QStringLiteral("Prints the stored brand.\n"), &notify_tool_t::brandShow},
        {QStringLiteral("installation set"), 0, {QStringLiteral("--description")},
            QStringLiteral("installation set --description TEXT"),
            QStringLiteral("Stores the installation's description (named in test e-mails).\n"),
            &notify_tool_t::installationSet},
        {QStringLiteral("installation show"), 0, {}, QStringLiteral("installation show"),
            QStringLiteral("Prints the installation's description.\n"), &notify_tool_t::installationShow},
        {QStringLiteral("devices add"), 1, {QStringLiteral("--type"), QStringLiteral("--serial")},
            QStringLiteral("devices add KEY --type TYPE --serial SERIAL"),
            QStringLiteral("Adds or replaces an MQTT device of the installation (type e.g. localbroker).\n"),
            &notify_tool_t::devicesAdd},
        {QStringLiteral("devices list"), 0, {}, QStringLiteral("devices list"),
            QStringLiteral("Prints KEY<TAB>TYPE<TAB>SERIAL for each MQTT device.\n"), &notify_tool_t::devicesList},
        {QStringLiteral("devices remove"), 1, {}, QStringLiteral("devices remove KEY"),
            QStringLiteral("Removes the MQTT device with the key.\n"), &notify_tool_t::devicesRemove},
        {QStringLiteral("send"), 0,
            QStringList{QStringLiteral("--subject"), QStringLiteral("--to"), QStringLiteral("--json"),
                QStringLiteral("--debug")} +
                input_options + outbox_commands_t::scheduleOptions(),
            QStringLiteral("send --subject S (--text T|--text-file F|--html H|--html-file F) [--to ADDRESS]... [--json]"
                           " [--retry-first S] [--retry-max S] [--retry-lifetime S] [--rate N] [--debug]"),
            QStringLiteral("Sends one branded notification to the stored recipients (blind copies), or to the\n"
                           "addresses of --to (repeatable) instead, kept in the\n"
                           "outbox first, and waits for its first attempt: exit 0 when every recipient was\n"
                           "accepted or some were refused for good (a warning names them); 75 when it or a\n"
                           "recipient waits for a retry, printing \"queued ID: REASON\"; 78 when it is held\n"
                           "until the settings change, printing \"held ID: REASON\"; else 1 with the reply.\n"
                           "A queued notification is retried by smtp-notify outbox run (the installed\n"
                           "libsmtp-outbox timer or service runs it), serve, or outbox flush; on SIGTERM or\n"
                           "SIGINT send ends at once with 75 once it is kept. On success it prints\n"
                           "\"sent MESSAGE-ID to N recipients\"; --json: the outbox entry as one JSON object\n"
                           "(the fields of outbox list --json).\n") +
                inputHelp() + outbox_commands_t::scheduleHelp() + probe_command_t::debugHelp(),
            &notify_tool_t::send},
        {QStringLiteral("test"), 0,
            server_options + QStringList{QStringLiteral("--json")} + probe_command_t::testOptions(),
            QStringLiteral("test [--server H] [--port P] [--user U] [--connection C] [--auth A] [--password-stdin]"
                           " [--to ADDRESS | --login-only] [--debug] [--json]"),
            QStringLiteral("Runs the engine's SMTP test with the stored settings, or these overrides: a test\n"
                           "e-mail to the stored recipients, or only connect and log in when there are none.\n"
                           "Prints the outcome; exit 0 when it succeeded, else 1. --json: one JSON object\n"
                           "{\"ok\", \"error\", \"error_name\", \"message\"}.\n") +
                serverOptionsHelp() + probe_command_t::testHelp(),
            &notify_tool_t::test},
        {QStringLiteral("probe"), 0, server_options + probe_command_t::probeOptions(), probe_command_t::probeSynopsis(),
            probe_command_t::probeHelp() + serverOptionsHelp(), &notify_tool_t::probe},
        {QStringLiteral("serve"), 0,
            outbox_commands_t::scheduleOptions() + QStringList{QStringLiteral("--answer-within")},
            QStringLiteral(
                "serve [--answer-within S] [--retry-first S] [--retry-max S] [--retry-lifetime S] [--rate N]"),
            QStringLiteral("Reads requests {\"subject\": S, \"text\": T[, \"id\": X]} as JSON lines on standard\n"
                           "input, keeps each in the outbox as soon as it is read, and answers each with one\n"
                           "line {\"ok\", \"error\", \"message\", \"state\", \"outbox_id\"[, \"id\"]} after its first\n"
                           "attempt, or after --answer-within SECONDS (default 5) as queued, \"waiting for its\n"
                           "first attempt\" (error: the SMTP client's value, -1 when refused and nothing was\n"
                           "sent; state: delivered, queued, held or failed). Answers may come in another order\n"
                           "than the requests. Retries what waits in the outbox in the background. Settings\n"
                           "changed meanwhile by another smtp-notify apply to the next request. Ends within\n"
                           "2 s at end of input or on SIGTERM/SIGINT, answering every request received.\n") +
                outbox_commands_t::scheduleHelp(),
            &notify_tool_t::serve},
        {QStringLiteral("outbox list"), 0,
            {QStringLiteral("--json"), QStringLiteral("--state"), QStringLiteral("--limit")},
            QStringLiteral("outbox list [--json] [--state STATE] [--limit N]"),
            QStringLiteral("Prints ID<TAB>STATE<TAB>ATTEMPTS<TAB>NEXT<TAB>SUBJECT for each notification kept in the\n"
                           "outbox, oldest first (STATE pending, held, sending, delivered or failed; NEXT an\n"
                           "ISO 8601 UTC time or -); --json: one JSON object per line with the recipients,\n"
                           "message_id, error, reply and reason. --state STATE: only those in STATE;\n"
                           "--limit N: at most N (the oldest).\n"),
            &notify_tool_t::outboxList},
        {QStringLiteral("outbox flush"), 0,
            outbox_commands_t::scheduleOptions() + QStringList{QStringLiteral("--debug")},
            QStringLiteral("outbox flush [--retry-first S] [--retry-max S] [--retry-lifetime S] [--rate N]"),
            QStringLiteral("Attempts every pending and held notification now and waits for the outcomes\n"
                           "(each at most the exchange limit and 5 s), printing \"not attempted ID: REASON\"\n"
                           "for one that had no attempt: exit 0 when none is left pending or held, 75 when\n"
                           "one is pending, 78 when one is held and none pending, 2 when the file cannot be\n"
                           "written.\n") +
                outbox_commands_t::scheduleHelp() + probe_command_t::debugHelp(),
            &notify_tool_t::outboxFlush},
        {QStringLiteral("outbox run"), 0, outbox_commands_t::scheduleOptions() + QStringList{QStringLiteral("--once")},
            QStringLiteral("outbox run [--once] [--retry-first S] [--retry-max S] [--retry-lifetime S] [--rate N]"),
            QStringLiteral("Stays up and retries what the outbox holds on its schedule until nothing is\n"
                           "pending or held; --once: one pass over what is due now (for a timer or cron).\n"
                           "Ends within 2 s on SIGTERM/SIGINT. Exit status as outbox flush.\n") +
                outbox_commands_t::scheduleHelp(),
            &notify_tool_t::outboxRun},
        {QStringLiteral("outbox drop"), -1, {QStringLiteral("--all")}, QStringLiteral("outbox drop ID|--all"),
            QStringLiteral("Removes one notification (or every one) from the outbox; exit 2 for an unknown ID.\n"),
            &notify_tool_t::outboxDrop},
        {QStringLiteral("preview"), 0,
            {QStringLiteral("--subject"), QStringLiteral("--text"), QStringLiteral("--text-file"),
                QStringLiteral("--brand"), QStringLiteral("--html"), QStringLiteral("--eml"), QStringLiteral("--width"),
                QStringLiteral("--png"), QStringLiteral("--chromium")},
            QStringLiteral("preview --subject S (--text T|--text-file F) [--brand B] [--eml FILE] [--html FILE]"
                           " [--png FILE [--width PX]] [--chromium PATH]"),
            QStringLiteral("Composes the notification as send would (stored brand, or --brand; the stored\n"
                           "sender; the stored recipients as blind copies, named in a Bcc line) and prints its\n"
                           "headers, its text part and its HTML part. --eml FILE writes the message as it goes\n"
                           "out (a mail program opens it); --html FILE the HTML body; --png FILE a picture of\n"
                           "it cropped to the content, --width PX wide (800; 375 for a phone), rendered by\n"
                           "headless Chromium found on PATH or given by --chromium. Output paths are checked\n"
                           "first. --text - reads the text from standard input.\n"),
            &notify_tool_t::preview},
        {QStringLiteral("config read"), 0, {}, QStringLiteral("config read"),
            QStringLiteral("Reads the configuration from the configuration server (http://127.0.0.1:4321/)\n"
                           "and prints the options banner; exit 1 when the server gave no usable answer.\n"),
            &notify_tool_t::configRead},
        {QStringLiteral("oauth login"), 0, oauth_commands_t::loginOptions(), oauth_commands_t::loginSynopsis(),
            oauth_commands_t::loginHelp(), &notify_tool_t::oauthLogin},
        {QStringLiteral("oauth show"), 0, {}, QStringLiteral("oauth show"),
            QStringLiteral("Prints the stored OAuth login, secrets masked, with the access token's expiry.\n"),
            &notify_tool_t::oauthShow},
        {QStringLiteral("oauth refresh"), 0, {}, QStringLiteral("oauth refresh"),
            QStringLiteral("Refreshes the access token now and prints its expiry; exit 1 when the refresh failed.\n"),
            &notify_tool_t::oauthRefresh},
        {QStringLiteral("oauth logout"), 0, {}, QStringLiteral("oauth logout"),
            QStringLiteral("Removes the stored OAuth login and its tokens.\n"), &notify_tool_t::oauthLogout},
    };
    return table;
}

// Used at the end of the global help and again as the OPTIONS section of the manual page, where
// roff() escapes it. It therefore has to stay plain text without roff markup.
QString commonHelp() {
    return QStringLiteral("Common options (before or after the command):\n"
                          "  --db PATH          database file (default $XDG_DATA_HOME/libsmtp/notify.db,\n"
                          "                     else ~/.local/share/libsmtp/notify.db)\n"
                          "  --ca-file PATH     CA certificates for TLS (sets LIBSMTP_CA_FILE for this run)\n"
                          "  --log-level N      log records of level 0..N to standard error, one per line:\n"
                          "                     LEVEL<TAB>FUNCTION<TAB>MESSAGE\n"
                          "  -q, --quiet        only errors on standard error; no confirmation lines\n"
                          "  -h, --help         help of the command (also: smtp-notify help [COMMAND])\n"
                          "  -V, --version      versions of the tool and its libraries\n"
                          "  --man              the manual page smtp-notify(1), as roff\n"
                          "  --completion SHELL the completion script for bash or zsh\n"
                          "Output: in every line the tool writes (lists, messages, errors, log lines) line\n"
                          "feed, CR, tab and backslash are written as \\n, \\r, \\t and \\\\, every other\n"
                          "control character as \\u and four hexadecimal digits (ESC as \\u001b).\n"
                          "Exit status: 0 done, 1 failed, 2 bad usage or input (nothing changed), 75 queued\n"
                          "and retried by itself (send, outbox flush, outbox run), 78 held until the\n"
                          "settings change (send, outbox flush, outbox run).\n");
}

// Closes the help of a group or a command, which do not repeat the common options.
const QString help_footer = QStringLiteral("Common options and exit statuses: smtp-notify help\n");

// run() sends this text to standard output when help was asked for, and to standard error with
// status 2 when the command is missing.
QString globalHelp() {
    QString text = QStringLiteral("Usage: smtp-notify COMMAND [OPTIONS]\n\nCommands:\n");
    for (command_t const& c : commands()) text += QStringLiteral("  ") + c.synopsis + QLatin1Char('\n');
    text += QStringLiteral("\nConnection texts: %1\nAuthentication texts: %2\n\n").arg(connectionTexts(), authTexts());
    return text + commonHelp();
}

// For "settings set" this is settings; for a one-word command such as send it is the command
// itself. Code that gathers groups therefore also checks the name for a space.
QString groupOf(command_t const& c) { return c.name.section(QLatin1Char(' '), 0, 0); }

// Group names in table order, each once. The local list hides the output alias of the same name,
// so the << here fills a list and prints nothing.
QStringList groups() {
    QStringList out;
    for (command_t const& c : commands())
        if (c.name.contains(QLatin1Char(' ')) && !out.contains(groupOf(c))) out << groupOf(c);
    return out;
}

// The group must be one of groups(), as the callers check. A one-word command would pass the
// comparison too and be listed as if it were a group.
QString groupHelp(QString const& group) {
    QString text = QStringLiteral("Usage: smtp-notify %1 COMMAND [OPTIONS]\n\nCommands:\n").arg(group);
    for (command_t const& c : commands())
        if (groupOf(c) == group) text += QStringLiteral("  ") + c.synopsis + QLatin1Char('\n');
    return text + QLatin1Char('\n') + help_footer;
}

QString commandHelp(command_t const& c) {
    return QStringLiteral("Usage: smtp-notify ") + c.synopsis + QStringLiteral("\n\n") + c.help + QLatin1Char('\n') +
           help_footer;
}

// Every option of the table, with how it is given.
cli_args_t::spec_t const& knownOptions() {
    // The refused options are in the map as well: --password then gets through the parser and
    // reaches run(), which answers with the reason, where the parser could only call it unknown.
    // The map says how an option is written, not which command takes it; run() checks that later
    // against the row of the command.
    static const cli_args_t::spec_t spec = [] {
        cli_args_t::spec_t s;
        QStringList names = common_options + refused_options + generator_options;
        for (command_t const& c : commands()) names += c.options;
        // Several commands may list the same name; it is inserted again with the same kind, since
        // the kind depends on the name alone. --json is a flag, --to may repeat, and --port, which
        // is in neither list, takes one value. A new flag missing from flag_options would be
        // treated as a value option and take the next argument.
        for (QString const& n : names)
            s.insert(n, flag_options.contains(n)       ? cli_args_t::Flag
                        : repeated_options.contains(n) ? cli_args_t::Repeated
                                                       : cli_args_t::Value);
        return s;
    }();
    return spec;
}

// The command that words begin with, or null.
command_t const* findCommand(QStringList const& words) {
    // The first words must equal the whole name: "settings set extra" finds settings set, while
    // "settings" alone finds nothing, as one word differs from two. No name in the table is the
    // beginning of another, so the order of the rows does not decide the match.
    for (command_t const& c : commands()) {
        QStringList const parts = c.name.split(QLatin1Char(' '));
        if (words.mid(0, parts.size()) == parts) return &c;
    }
    return nullptr;
}

// "unknown command "setings show" (did you mean settings show?)".
QString unknownCommand(QStringList const& words) {
    // The list must not be empty, because first() is read below; both callers deal with an empty
    // list before they come here. Two words are quoted at most, as no command has more.
    QString const given = words.mid(0, 2).join(QLatin1Char(' '));
    QStringList names;
    for (command_t const& c : commands()) names << c.name;
    // What may stand as the first word of a line: the groups, and below them the one-word
    // commands.
    QStringList single = groups();
    for (QString const& n : names)
        if (!n.contains(QLatin1Char(' '))) single << n;
    QString close;
    // Two attempts. First both words together are compared with the full names, then the first
    // word alone with the groups and one-word commands. The second is skipped when the first word
    // already is a group, since offering it back would help nobody: "settings foo" then ends with
    // the pointer to the help, unless a full name was close.
    if (words.size() > 1) close = cli_args_t::closest(given, names);  // "setings show"
    if (close.isEmpty() && !groups().contains(words.first())) close = cli_args_t::closest(words.first(), single);
    QString text = QStringLiteral("unknown command \"%1\"").arg(given);
    return text + (close.isEmpty() ? QStringLiteral(" (see smtp-notify help)")
                                   : QStringLiteral(" (did you mean %1?)").arg(close));
}

// Writes the text as it is, with its line feeds, where out would escape them into one line. It
// serves the texts the tool builds itself: help, version, manual page and completion.
void print(QString const& text) { std::fputs(text.toUtf8().constData(), stdout); }

// --- the manual page and the shell completions, generated from the table ------

// roff: backslashes, dashes and a leading dot or quote taken literally.
QString roff(QString const& text) {
    QStringList lines;
    for (QString line : text.split(QLatin1Char('\n'))) {
        // The backslash has to go first, because the second replacement adds backslashes that
        // would otherwise be escaped again. --port becomes \-\-port. A line that starts with a dot
        // or a quote would be taken as a roff request, so it gets \& in front, which prints
        // nothing.
        line.replace(QLatin1Char('\\'), QStringLiteral("\\e")).replace(QLatin1Char('-'), QStringLiteral("\\-"));
        if (line.startsWith(QLatin1Char('.')) || line.startsWith(QLatin1Char('\'')))
            line.prepend(QStringLiteral("\\&"));
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

// The fixed parts are written as roff with their dashes already escaped, while synopsis and help
// of the table pass through roff(). The texts of a new command therefore need no markup. Help
// stands between .nf and .fi, which keeps its line breaks and columns.
QString manPage() {
    QString t = QStringLiteral(".TH SMTP\\-NOTIFY 1 \"\" \"smtp\\-notify %1\" \"User Commands\"\n"
                               ".SH NAME\n"
                               "smtp\\-notify \\- send branded notification e\\-mails and keep their SMTP settings\n"
                               ".SH SYNOPSIS\n"
                               ".B smtp\\-notify\n"
                               "COMMAND [OPTIONS]\n"
                               ".br\n"
                               ".B smtp\\-notify help\n"
                               "[COMMAND]\n"
                               ".SH COMMANDS\n")
                    .arg(QStringLiteral(SMTP_NOTIFY_VERSION));
    for (command_t const& c : commands()) {
        t += QStringLiteral(".TP\n.B smtp\\-notify ") + roff(c.synopsis) + QStringLiteral("\n.nf\n");
        t += roff(c.help.trimmed()) + QStringLiteral("\n.fi\n");
    }
    t += QStringLiteral(".SH OPTIONS\n.nf\n") + roff(commonHelp().trimmed()) + QStringLiteral("\n.fi\n");
    t += QStringLiteral(".SH \"CONNECTION AND AUTHENTICATION TEXTS\"\nConnection: %1\n.br\nAuthentication: %2\n")
             .arg(roff(connectionTexts()), roff(authTexts()));
    t += QStringLiteral(".SH ENVIRONMENT\n"
                        ".TP\n.B SMTP_NOTIFY_PASSWORD\nthe SMTP password, when \\-\\-password\\-stdin is not given\n"
                        ".TP\n.B LIBSMTP_CA_FILE\nCA certificates for TLS (as \\-\\-ca\\-file)\n"
                        ".TP\n.B XDG_DATA_HOME\nfolder of the default database\n"
                        ".SH FILES\n"
                        ".TP\n.I ~/.local/share/libsmtp/notify.db\nthe default database (mode 0600)\n"
                        ".TP\n.I DATABASE.outbox\nthe outbox beside it\n");
    return t;
}

// The words a completion offers after "smtp-notify": commands of each
// level, and the options of each command.
struct completion_level_t {
    QString pattern;  // the command words typed so far, as " settings set "
    // Empty for a full command. The script then offers file names for a word that does not begin
    // with a dash.
    QStringList words;
    // Empty for a group and for the top level, where the script offers the common options alone.
    QStringList options;
};

// The order of the list matters, because it becomes a shell case statement in which the first
// matching pattern wins. Full commands come first, then the groups, then the catch-all. After "
// settings set " the pattern of the group, " settings ", would match as well and hide the options
// of the command if it stood earlier.
QList<completion_level_t> completionLevels() {
    QList<completion_level_t> levels;
    for (command_t const& c : commands())
        levels << completion_level_t{QLatin1Char(' ') + c.name + QLatin1Char(' '), {}, c.options};
    for (QString const& g : groups()) {
        QStringList words;
        for (command_t const& c : commands())
            if (groupOf(c) == g && c.name.contains(QLatin1Char(' '))) words << c.name.section(QLatin1Char(' '), 1);
        levels << completion_level_t{QLatin1Char(' ') + g + QLatin1Char(' '), words, {}};
    }
    QStringList top = groups();
    for (command_t const& c : commands())
        if (!c.name.contains(QLatin1Char(' '))) top << c.name;
    // help is no row of the table, as run() handles it before it looks for a command, so the word
    // is added by hand.
    top << QStringLiteral("help");
    levels << completion_level_t{QStringLiteral("*"), top, {}};
    return levels;
}

// Both scripts share the two case statements. They differ in how a list is written, an array for
// zsh and a string for bash, and in the builtin that offers the candidates.
QString completion(QString const& shell) {
    bool const zsh = shell == QLatin1String("zsh");
    QString const list = zsh ? QStringLiteral("(%1)") : QStringLiteral("\"%1\"");
    // In both scripts line holds the words between the program name and the word being typed, with
    // a space at either end. The patterns have these spaces too and so match whole words: " send "
    // is not found in " sender ".
    QString t = zsh ? QStringLiteral("#compdef smtp-notify\n# Generated by smtp-notify --completion zsh.\n"
                                     "_smtp_notify() {\n"
                                     "  local line=\" ${words[2,CURRENT-1]} \" cur=${words[CURRENT]} "
                                     "prev=${words[CURRENT-1]}\n"
                                     "  local -a opts cmds\n")
                    : QStringLiteral("# bash completion of smtp-notify. Generated by smtp-notify --completion bash.\n"
                                     "_smtp_notify() {\n"
                                     "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                                     "  local line=\" ${COMP_WORDS[*]:1:COMP_CWORD-1} \" opts=\"\" cmds=\"\"\n");
    // Used after an option with a fixed set of values. The function returns right after the offer,
    // so neither options nor command words are mixed with the values.
    QString const offer = zsh ? QStringLiteral("compadd -- %1; return")
                              : QStringLiteral("COMPREPLY=($(compgen -W \"%1\" -- \"$cur\")); return");
    t += QStringLiteral("  case \"$prev\" in\n");
    t += QStringLiteral("    --connection) ") + offer.arg(type_smtp_connection_type_t::texts().join(QLatin1Char(' '))) +
         QStringLiteral(" ;;\n");
    t += QStringLiteral("    --auth) ") + offer.arg(type_smtp_auth_type_t::texts().join(QLatin1Char(' '))) +
         QStringLiteral(" ;;\n");
    t += QStringLiteral("    --brand) ") + offer.arg(QStringLiteral("PALUX VARNEK SOLK")) + QStringLiteral(" ;;\n");
    t += QStringLiteral("  esac\n  case \"$line\" in\n");
    for (completion_level_t const& l : completionLevels()) {
        // The catch-all star stays outside quotes, or the shell would take it literally. The other
        // patterns are quoted between two stars, so options before or after the command words do
        // not prevent the match: " --quiet settings set " still finds settings set.
        t += QStringLiteral("    ") +
             (l.pattern == QLatin1String("*") ? l.pattern : QStringLiteral("*\"%1\"*").arg(l.pattern)) +
             QStringLiteral(")");
        // An empty list writes no assignment, and cmds keeps the empty value from the head of the
        // script. The last part of the script relies on that to choose file names.
        if (!l.words.isEmpty()) t += QStringLiteral(" cmds=") + list.arg(l.words.join(QLatin1Char(' ')));
        if (!l.options.isEmpty()) t += QStringLiteral(" opts=") + list.arg(l.options.join(QLatin1Char(' ')));
        t += QStringLiteral(" ;;\n");
    }
    t += QStringLiteral("  esac\n");
    // Appended to whatever options the matched level has set. In both scripts a word that begins
    // with a dash is completed from the options, any other from the command words of the level,
    // and where there are none from file names.
    QString const common = common_options.join(QLatin1Char(' '));
    if (zsh) {
        t += QStringLiteral("  opts+=(%1)\n"
                            "  if [[ $cur == -* ]]; then compadd -- $opts\n"
                            "  elif (( $#cmds )); then compadd -- $cmds\n"
                            "  else _files; fi\n"
                            "}\n"
                            "_smtp_notify \"$@\"\n")
                 .arg(common);
    } else {
        t += QStringLiteral("  opts=\"$opts %1\"\n"
                            "  if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
                            "  elif [[ -n $cmds ]]; then COMPREPLY=($(compgen -W \"$cmds\" -- \"$cur\"))\n"
                            "  else COMPREPLY=($(compgen -f -- \"$cur\")); fi\n"
                            "}\n"
                            "complete -o filenames -F _smtp_notify smtp-notify\n")
                 .arg(common);
    }
    return t;
}

QString versionText() {
    curl_version_info_data const* curl = curl_version_info(CURLVERSION_NOW);
    QStringList mechanisms;
    // NONE and AUTO are texts of the setting that name no single mechanism, so the version output
    // leaves them out.
    for (QString const& t : type_smtp_auth_type_t::texts())
        if (t != QLatin1String("NONE") && t != QLatin1String("AUTO")) mechanisms << t;
    // libcurl gives the TLS library as NAME/VERSION; the slash becomes a space so that the line
    // has the form of its neighbours. The field is null in a libcurl built without TLS, which
    // prints as none.
    QString ssl = curl && curl->ssl_version ? QString::fromLatin1(curl->ssl_version) : QStringLiteral("none");
    ssl.replace(QLatin1Char('/'), QLatin1Char(' '));
    return QStringLiteral("smtp-notify %1 (%2 %3)\n")
               .arg(QStringLiteral(SMTP_NOTIFY_VERSION), QStringLiteral(SMTP_NOTIFY_BRANCH),
                   QStringLiteral(SMTP_NOTIFY_COMMIT)) +
           QStringLiteral("libcurl %1\n").arg(QString::fromLatin1(curl ? curl->version : "unknown")) + ssl +
           QLatin1Char('\n') + QStringLiteral("Qt %1\n").arg(QString::fromLatin1(qVersion())) +
           QStringLiteral("SQLite %1\n").arg(QString::fromLatin1(sqlite3_libversion())) +
           QStringLiteral("AUTH mechanisms: %1\n").arg(mechanisms.join(QLatin1Char(' ')));
}

}  // namespace

// The line is parsed here against the options of all commands. An error stays in args_ until run()
// reports it.
notify_tool_t::notify_tool_t(QStringList const& arguments) : args_(arguments, knownOptions()) {}

// Returns the status for refused usage or input, so that a caller can report and leave in one
// statement. Handlers also use it when the database refuses a value or cannot be opened.
int notify_tool_t::bad(QString const& message) const {
    err(message);
    return 2;
}

// For handlers only: command_ is filled by run() just before. send without a subject prints "send:
// --subject is missing".
int notify_tool_t::missing(QString const& what) const {
    return bad(QStringLiteral("%1: %2 is missing").arg(command_, what));
}

// Silences confirmations and the progress line. Results a caller needs, such as the key from
// recipients add, are printed all the same, and so are errors and warnings.
bool notify_tool_t::quiet() const { return args_.has(QStringLiteral("--quiet")); }

// Decides for send and test whether a progress line is shown and whether the transcript that feeds
// it is installed. With standard error redirected to a file or pipe it is false, so no progress
// text ends up there.
bool notify_tool_t::statusEnabled() const {
    // Log records and the --debug transcript on the same terminal would tear the line.
    return status_line_t::stderrIsTerminal() && !quiet() && !args_.has(QStringLiteral("--log-level")) &&
           !args_.has(QStringLiteral("--debug"));
}

// The words are those after help, or the group word itself when --help was given with a lone
// group. Help that was found goes to standard output with status 0; unknown words are refused with
// 2.
int notify_tool_t::help(QStringList const& words) const {
    if (words.isEmpty()) {
        print(globalHelp());
        return 0;
    }
    if (command_t const* c = findCommand(words)) {
        // The command must be named exactly. One space in the name stands for two words, so "help
        // settings set" prints the help, while "help settings set extra" is refused.
        if (words.size() == c->name.count(QLatin1Char(' ')) + 1) {
            print(commandHelp(*c));
            return 0;
        }
    } else if (words.size() == 1 && groups().contains(words.first())) {
        print(groupHelp(words.first()));
        return 0;
    }
    return bad(unknownCommand(words));
}

// The order of the checks decides which message a line with several mistakes gets: parse errors,
// the options that need no command, the command, its options, the number of operands. Nothing is
// configured or opened before all of them have passed. The result is the exit status that main()
// returns.
int notify_tool_t::run() {
    if (!args_.isValid())
        return bad(args_.error() + (args_.error().contains(QLatin1String("did you mean"))
                                           ? QString()
                                           : QStringLiteral(" (see smtp-notify help)")));
    // --version, --man and --completion answer before a command is looked for, so they win over a
    // command on the same line, even an unknown one.
    if (args_.has(QStringLiteral("--version"))) {
        print(versionText());
        return 0;
    }
    if (args_.has(QStringLiteral("--man"))) {
        print(manPage());
        return 0;
    }
    if (args_.has(QStringLiteral("--completion"))) {
        QString const shell = args_.value(QStringLiteral("--completion"));
        // The parser knows only that --completion takes a value. The two accepted names are
        // checked here, so completion() can treat everything but zsh as bash.
        if (shell != QLatin1String("bash") && shell != QLatin1String("zsh"))
            return bad(QStringLiteral("--completion takes bash or zsh"));
        print(completion(shell));
        return 0;
    }
    QStringList const words = args_.words();
    if (words.isEmpty()) {
        // Help that was asked for goes to standard output with status 0. The same text shown
        // because the command is missing goes to standard error with status 2, so a script does
        // not take it for a result.
        if (args_.has(QStringLiteral("--help"))) return help({});
        std::fputs(globalHelp().toUtf8().constData(), stderr);
        return 2;
    }
    if (words.first() == QLatin1String("help")) return help(words.mid(1));
    command_t const* found = findCommand(words);
    if (!found) {
        QString const group = words.first();
        // A lone group name is an incomplete command rather than an unknown one, so it gets the
        // list of the group's commands instead of a suggestion.
        if (words.size() == 1 && groups().contains(group)) {
            // "smtp-notify settings": the group's commands.
            if (args_.has(QStringLiteral("--help"))) return help(words);
            std::fputs(groupHelp(group).toUtf8().constData(), stderr);
            return 2;
        }
        return bad(unknownCommand(words));
    }
    command_ = found->name;
    // What follows the command's own words. In "recipients remove KEY" the name has one space, so
    // two words are cut off and operands_ holds KEY.
    operands_ = words.mid(found->name.count(QLatin1Char(' ')) + 1);
    // Comes before the checks of options and operands, so "recipients add --help" works without an
    // address.
    if (args_.has(QStringLiteral("--help"))) {
        print(commandHelp(*found));
        return 0;
    }
    // The parser accepts the options of all commands together, so an option of another command is
    // caught only here: "brand show --port 25" parses, but brand show does not list --port and the
    // line is refused with 2.
    for (QString const& name : args_.names()) {
        if (name == QLatin1String("--password"))
            return bad(QStringLiteral("a password is never taken from the command line: use --password-stdin or "
                                      "SMTP_NOTIFY_PASSWORD"));
        if (name == QLatin1String("--client-secret"))
            return bad(
                QStringLiteral("a client secret is never taken from the command line: use --client-secret-stdin"));
        if (!common_options.contains(name) && !found->options.contains(name)) {
            // Compared with the options of this command alone, so a suggestion is one that the
            // command takes.
            QString const close = cli_args_t::closest(name, found->options);
            return bad(QStringLiteral("%1 does not take %2 (%3)")
                           .arg(command_, name,
                               close.isEmpty() ? QStringLiteral("see smtp-notify help %1").arg(command_)
                                               : QStringLiteral("did you mean %1?").arg(close)));
        }
    }
    // -1 leaves the count to the handler. outbox drop needs that, since an ID and --all stand in
    // for each other; every other row gives an exact number.
    if (found->operands >= 0 && operands_.size() != found->operands)
        return bad(QStringLiteral("usage: smtp-notify %1").arg(found->synopsis));
    int status = 0;
    // The status is filled by setUp() only when it fails, and then holds what bad() returned.
    if (!setUp(&status)) return status;
    return (this->*(found->handler))();
}

// Checks the options first, so a refused log level or CA file leaves environment and loggers as
// they were. Then it silences the logger, creates the options object, configures the logger from
// that object and installs the transcript. It returns false with the exit status in *status; on
// true *status is not written.
bool notify_tool_t::setUp(int* status) {
    // Stays -1 without the option. That keeps "not given" apart from level 0, which is a valid
    // choice, when the forwarder is created below.
    int logLevel = -1;
    if (args_.has(QStringLiteral("--log-level"))) {
        bool ok = false;
        logLevel = args_.value(QStringLiteral("--log-level")).toInt(&ok);
        if (!ok || logLevel < 0 || logLevel > 6) {
            *status = bad(QStringLiteral("--log-level takes a level from 0 to 6"));
            return false;
        }
    }
    if (args_.has(QStringLiteral("--ca-file"))) {
        QFileInfo const ca(args_.value(QStringLiteral("--ca-file")));
        if (!ca.isFile() || !ca.isReadable()) {
            *status = bad(QStringLiteral("--ca-file %1: no readable file").arg(ca.filePath()));
            return false;
        }
        // Replaces a value inherited from the environment, for this process and those it starts.
        // The path is made absolute, so it does not depend on the current folder of whoever opens
        // it later.
        qputenv("LIBSMTP_CA_FILE", QFile::encodeName(ca.absoluteFilePath()));
    }

    // As the server starts: the options object, then the logger from it.
    // Until then the standard-output sink is off, so the probes' records
    // do not mix with the tool's output.
    utility::logs::log_config_t quiet;
    quiet.stdoutEnabled = false;
    utility::logs::classlogs::getInstance()->configure(quiet);
    if (logLevel >= 0) {
        // Static, because the object must outlive this function: a local one would be destroyed
        // before the handler runs.
        static std::unique_ptr<stderr_log_t> forwarder;
        forwarder = std::make_unique<stderr_log_t>(logLevel);
    }
    utility::tavrin_option_t::createInstance(QStringLiteral("linux"), QStringLiteral(SMTP_NOTIFY_VERSION),
        QStringLiteral(SMTP_NOTIFY_BRANCH), QStringLiteral(SMTP_NOTIFY_COMMIT), QStringLiteral(__DATE__ " " __TIME__));
    using utility::tavrin_option_t;
    // The getters below read the options object created just above, so this second configuration
    // cannot move further up.
    utility::logs::log_config_t config;
    config.levelStd = tavrin_option_t::LogLevelStd();
    config.levelFile = tavrin_option_t::LogLevelFile();
    config.sizeMB = tavrin_option_t::LogSize();
    config.rotate = tavrin_option_t::LogRotate();
    config.fileName = tavrin_option_t::LogFileName();
    config.folder = tavrin_option_t::LogsFolder();  // empty: no file sink
    // The tool's own output stays clean; --log-level shows records instead.
    config.stdoutEnabled = false;
    utility::logs::classlogs::getInstance()->configure(config);
    // Installed before a handler can open a session. send and test install a transcript of their
    // own only when statusEnabled() is true, which --debug rules out, so each of them works with
    // one or the other.
    if (args_.has(QStringLiteral("--debug"))) debug_transcript_t::install();
    return true;
}

QString notify_tool_t::databasePath(bool* isDefault) const {
    *isDefault = !args_.has(QStringLiteral("--db"));
    // Returned as given, even when it is empty; openDatabase() turns an empty name into an error.
    if (!*isDefault) return args_.value(QStringLiteral("--db"));
    // With XDG_DATA_HOME=/data the result is /data/libsmtp/notify.db. When the variable is unset,
    // empty or relative, the folder .local/share in the home folder takes its place. The path is
    // only computed here; the folder is created by the callers that need it.
    QString base = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    if (base.isEmpty() || QDir::isRelativePath(base))  // relative values are to be ignored
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/libsmtp/notify.db");
}

// When the database cannot be opened, the command is not called and the status set by
// openDatabase() is returned. The database is closed once the command has returned, so a pointer
// taken from it must not leave the lambda.
int notify_tool_t::withDatabase(std::function<int(database_t&)> const& command) const {
    int status = 0;
    auto db = openDatabase(&status);
    return db ? command(*db) : status;
}

// Returns the open database, or null after the problem has been reported, with the exit status in
// *status. The caller owns the database.
std::unique_ptr<database_t> notify_tool_t::openDatabase(int* status) const {
    bool isDefault = false;
    QString const path = databasePath(&isDefault);
    if (path.isEmpty()) {
        *status = bad(QStringLiteral("--db needs a file name"));
        return nullptr;
    }
    QFileInfo const file(path);
    // Lets a command that only reads work before anything is stored. exists() follows a symbolic
    // link and is false for a dangling one, so isSymLink() keeps such a link from passing as
    // "nothing stored". With --db in a folder that does not exist the condition fails too, and the
    // path goes to the real open below instead of being answered with defaults.
    if (read_only_commands.contains(command_) && !file.exists() && !file.isSymLink() &&
        (isDefault || file.dir().exists())) {
        // Nothing stored yet: the defaults, from a file thrown away after.
        scratch_ = std::make_unique<QTemporaryDir>();
        // The temporary folder is held by the tool and not by this function, because it is deleted
        // together with its QTemporaryDir and the returned database still uses the file. If even
        // this file cannot be opened, the code goes on to the real path.
        auto db = std::make_unique<database_t>(scratch_->filePath(QStringLiteral("notify.db")));
        if (db->isOpen()) return db;
    }
    // The default folder alone is created and has its permissions set. A folder named through --db
    // is left as it is.
    if (isDefault) {
        QDir folder = QFileInfo(path).dir();
        if (!folder.exists() && !QDir().mkpath(folder.path())) {
            *status = bad(QStringLiteral("cannot create %1").arg(folder.path()));
            return nullptr;
        }
        // Runs at each open and not only after creation, so a default folder that already exists
        // is set to owner-only access as well.
        QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    auto db = std::make_unique<database_t>(path);
    if (!db->isOpen()) {
        *status = bad(QStringLiteral("cannot open the database %1: %2").arg(path, db->lastError()));
        return nullptr;
    }
    // After the open, so that a file this open has just created is checked too.
    warnLooseDatabase(path);
    return db;
}

// --- settings ----------------------------------------------------------------

namespace {

// A person at a terminal: the prompt on standard error, the line typed
// without echo (restored however the read ends), a line feed after it.
stdin_reader_t::secret_status_t readSecretAtTerminal(QString const& prompt, QString* secret) {
    // Echo off before the prompt shows: what is typed after it is never
    // echoed nor flushed away (type-ahead before the prompt is).
    struct termios saved {};
    // Fails when standard input is no terminal. The mode is then neither changed nor restored, and
    // the line is simply read.
    bool const quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
        // The change is made to a copy; saved keeps the original mode for the restore after the
        // loop.
        struct termios silent = saved;
        silent.c_lflag &= ~tcflag_t(ECHO);
        // With ECHO off the line feed would not show either. ECHONL echoes it alone, so the next
        // output starts on a new line.
        silent.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::fputs(output_escape_t::field(prompt).constData(), stderr);
    std::fflush(stderr);
    QByteArray line;
    char c = 0;
    bool failed = false;
    // Reads at most one byte beyond the limit, which is enough to tell that the input is too long:
    // with a limit of N the loop still runs at N stored bytes and stops at N + 1.
    while (line.size() <= stdin_reader_t::maxSecretBytes) {
        // Single bytes straight from the descriptor: nothing after the line feed is consumed, and
        // no stdio buffer keeps a copy of the secret.
        ssize_t const n = ::read(STDIN_FILENO, &c, 1);
        // A signal can interrupt read() without any loss of input, so the call is repeated.
        if (n < 0 && errno == EINTR) continue;
        // End of input, a result of 0, closes the line just as a line feed does; only a negative
        // result counts as a read error.
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        if (c == '\n') break;
        line.append(c);
    }
    // Restored after every way out of the loop. TCSAFLUSH also discards what was typed but not
    // read, such as the rest of a line that was too long, so it does not reach the shell as a
    // command.
    if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The loop has already taken the LF of a CRLF, so one CR may be left. Just one is removed; a
    // CR before it belongs to the secret.
    if (line.endsWith('\r')) line.chop(1);
    stdin_reader_t::secret_status_t status = stdin_reader_t::SecretOk;
    // The decoder replaces invalid bytes without an error and counts them only in this state
    // object. The checks below run from read error over length and NUL to invalid UTF-8; the first
    // that applies sets the status, and *secret is written only when none does.
    QTextCodec::ConverterState state;
    QString const text = QTextCodec::codecForName("UTF-8")->toUnicode(line.constData(), line.size(), &state);
    if (failed)
        status = stdin_reader_t::SecretReadError;
    else if (line.size() > stdin_reader_t::maxSecretBytes)
        status = stdin_reader_t::SecretTooLong;
    else if (line.contains('\0'))
        status = stdin_reader_t::SecretNul;
    else if (state.invalidChars > 0)
        status = stdin_reader_t::SecretInvalidUtf8;
    else
        *secret = text;
    // Overwrites the bytes that were read before the buffer is released. The decoded text lives on
    // in *secret.
    line.fill('\0');
    return status;
}

// The text of texts that text names, whatever its letter case and the
// spaces around it (as brands are read); else text as given.
QString canonicalText(QString const& text, QStringList const& texts) {
    // With SSL in the list, " ssl " comes back as SSL. A text that matches nothing comes back as
    // typed, spaces included, so that the refusal can quote it unchanged.
    for (QString const& t : texts)
        if (t.compare(text.trimmed(), Qt::CaseInsensitive) == 0) return t;
    return text;
}

// Merges the server options given into base. False, with the reason, when
// one of them is invalid.
bool mergeServerOptions(cli_args_t const& args, ps_smtp_notify_t* settings, QString* reason, bool* passwordGiven) {
    // A copy from before the first change, which the password rule at the end compares with. After
    // a refusal *settings may be half merged, so each caller drops it and returns.
    ps_smtp_notify_t const stored = *settings;
    if (args.has(QStringLiteral("--server"))) {
        QString const server = args.value(QStringLiteral("--server"));
        if (!smtp_client_t::isValidHostName(server)) {
            *reason = QStringLiteral("--server \"%1\" is not a host name or address").arg(server);
            return false;
        }
        settings->setServer(server);
    }
    if (args.has(QStringLiteral("--port"))) {
        bool ok = false;
        QString const text = args.value(QStringLiteral("--port"));
        // Separates two kinds of refusal. "abc" is not a number, while 70000, -1 or a number too
        // large for an int passes the pattern and is then reported as out of range. "+25" and " 25
        // " are accepted as 25.
        if (!QRegularExpression(QStringLiteral("^\\s*[+-]?[0-9]+\\s*$")).match(text).hasMatch()) {
            *reason = QStringLiteral("--port \"%1\" is not a number").arg(text);
            return false;
        }
        int const port = text.trimmed().toInt(&ok);
        if (!ok || port < 1 || port > 65535) {
            *reason =
                QStringLiteral("--port \"%1\" is out of range (1..65535)").arg(args.value(QStringLiteral("--port")));
            return false;
        }
        settings->setPort(port);
    }
    if (args.has(QStringLiteral("--user"))) {
        QString const user = args.value(QStringLiteral("--user"));
        // Refused at input, before the name is merged, so a refused name reaches neither the
        // stored settings nor a session.
        if (hasControl(user)) {
            *reason = QStringLiteral("--user must not contain control characters");
            return false;
        }
        settings->setUsername(user);
    }
    if (args.has(QStringLiteral("--connection"))) {
        // Made canonical first, so that the setting holds the listed spelling and not the one
        // typed; code that compares it with a fixed text relies on that.
        QString const text =
            canonicalText(args.value(QStringLiteral("--connection")), type_smtp_connection_type_t::texts());
        if (!type_smtp_connection_type_t::isValid(text)) {
            *reason = QStringLiteral("unknown connection \"%1\" (one of: %2)").arg(text, connectionTexts());
            return false;
        }
        settings->setConnType(text);
    }
    if (args.has(QStringLiteral("--auth"))) {
        QString const text = canonicalText(args.value(QStringLiteral("--auth")), type_smtp_auth_type_t::texts());
        if (!type_smtp_auth_type_t::isValid(text)) {
            *reason = QStringLiteral("unknown authentication \"%1\" (one of: %2)").arg(text, authTexts());
            return false;
        }
        settings->setAuthType(text);
    }
    *passwordGiven = true;
    // Comes after the other options because the prompt names the merged user and server. Standard
    // input wins over the environment variable, and that wins over the stored password. Without
    // either, a new --port keeps the stored password, while a new --user or --server clears it;
    // giving the stored values again changes nothing and keeps it.
    if (args.has(QStringLiteral("--password-stdin"))) {
        QString password;
        stdin_reader_t::secret_status_t const read =
            ::isatty(STDIN_FILENO)
                ? readSecretAtTerminal(
                      QStringLiteral("password for %1 at %2: ").arg(settings->getUsername(), settings->getServer()),
                      &password)
                : stdin_reader_t::readSecret(STDIN_FILENO, &password);
        if (read != stdin_reader_t::SecretOk) {
            *reason = stdin_reader_t::secretError(read, QStringLiteral("--password-stdin"));
            return false;
        }
        settings->setPassword(password);
    } else if (qEnvironmentVariableIsSet("SMTP_NOTIFY_PASSWORD")) {
        // A variable that is set but empty counts as given, so it replaces the stored password
        // with an empty one.
        settings->setPassword(QString::fromLocal8Bit(qgetenv("SMTP_NOTIFY_PASSWORD")));
    } else {
        *passwordGiven = false;
        // A stored password goes only to the server and account it was given for.
        if (settings->getServer() != stored.getServer() || settings->getUsername() != stored.getUsername())
            settings->setPassword(QString());
    }
    return true;
}

}  // namespace

int notify_tool_t::settingsSet() {
    // The environment variable alone is enough to go on, so a script can change just the password
    // without any option.
    bool any = args_.has(QStringLiteral("--from"));
    for (QString const& o : server_options) any = any || args_.has(o);
    if (!any && !qEnvironmentVariableIsSet("SMTP_NOTIFY_PASSWORD"))
        return bad(QStringLiteral("nothing to set (see smtp-notify settings set --help)"));
    return withDatabase([&](database_t& db) {
        // stored stays as it was for the comparison below, and settings is the copy that is
        // edited. It is written in one call after all options have passed, so a refusal leaves the
        // database unchanged.
        ps_smtp_notify_t const stored(*db.getPersistent()->getDbs()->getNotify()->getSMTP());
        ps_smtp_notify_t settings(stored);
        QString reason;
        bool passwordGiven = false;
        if (args_.has(QStringLiteral("--from"))) {
            QString const from = args_.value(QStringLiteral("--from"));
            // An empty --from skips the address check and clears the stored sender.
            if (!from.isEmpty() && !smtp_client_t::isValidAddress(from))
                return bad(
                    QStringLiteral("--from \"%1\" is not a plain e-mail address (like name@example.org)").arg(from));
            settings.setSender(from);
        }
        if (!mergeServerOptions(args_, &settings, &reason, &passwordGiven)) return bad(reason);
        if (!db.storeSMTP(settings)) return bad(QStringLiteral("settings refused: ") + db.lastError());
        // Warns when a password was stored, none was given now and the merge has cleared it. A
        // password emptied on purpose through standard input or the environment gives no warning.
        if (!passwordGiven && !stored.getPassword().isEmpty() && settings.getPassword().isEmpty())
            err(QStringLiteral("the stored password was cleared because the server or user changed; give it with "
                               "--password-stdin"));
        // Only a warning: the settings are already stored and the status stays 0, so the sender
        // can follow in a later call.
        if (settings.getSender().isEmpty() && !smtp_client_t::isValidAddress(settings.getUsername()))
            err(QStringLiteral("the user name is not an e-mail address: notifications cannot be sent until a sender "
                               "is given with --from ADDRESS"));
        if (!quiet()) out(QStringLiteral("settings stored"));
        return 0;
    });
}

namespace {

// The CA file or folder TLS is checked against in this run, and where that
// choice comes from.
QStringList caSource(cli_args_t const& args) {
    // Returns two strings, the path and the label of its origin, which settingsShow() reads by
    // index. The option has to be asked first: setUp() has already copied it into the environment
    // variable, and the next test would name the variable as the origin.
    if (args.has(QStringLiteral("--ca-file")))
        return {QFileInfo(args.value(QStringLiteral("--ca-file"))).absoluteFilePath(), QStringLiteral("--ca-file")};
    QString const env = qEnvironmentVariable("LIBSMTP_CA_FILE");
    if (!env.isEmpty()) return {env, QStringLiteral("LIBSMTP_CA_FILE")};
    QString const system = QStringLiteral("/etc/ssl/certs/ca-certificates.crt");
    // The system bundle is also the answer when neither place exists. The Android folder is chosen
    // only when it exists and the bundle does not.
    if (QFileInfo::exists(system) || !QFileInfo::exists(QStringLiteral("/system/etc/security/cacerts")))
        return {system, QStringLiteral("default")};
    return {QStringLiteral("/system/etc/security/cacerts"), QStringLiteral("Android system folder")};
}

}  // namespace

int notify_tool_t::settingsShow() {
    return withDatabase([&](database_t& db) {
        ps_smtp_notify_t const* s = db.getPersistent()->getDbs()->getNotify()->getSMTP();
        // Shows what an empty sender leads to: the user name when that is an address, otherwise no
        // sender at all.
        QString const from = !s->getSender().isEmpty()                         ? s->getSender()
                             : smtp_client_t::isValidAddress(s->getUsername()) ? QStringLiteral("(the user name)")
                                                                               : QStringLiteral("(none)");
        // A fixed row of stars, so the output does not tell how long the password is.
        QString const password = s->getPassword().isEmpty() ? QStringLiteral("(none)") : QStringLiteral("********");
        bool isDefault = false;
        // The path the settings belong to. It is shown also when openDatabase() answered from a
        // scratch file because nothing is stored yet.
        QString const path = QFileInfo(databasePath(&isDefault)).absoluteFilePath();
        QStringList const ca = caSource(args_);
        if (args_.has(QStringLiteral("--json"))) {
            // Unset values stay empty strings here instead of the words in parentheses of the
            // plain output, so a program can test them directly. Sender and user are given as
            // stored, without the fallback applied.
            QJsonObject const o{{QStringLiteral("server"), s->getServer()}, {QStringLiteral("port"), s->getPort()},
                {QStringLiteral("user"), s->getUsername()}, {QStringLiteral("from"), s->getSender()},
                {QStringLiteral("password"), s->getPassword().isEmpty() ? QString() : password},
                {QStringLiteral("connection"), s->getConnType()}, {QStringLiteral("authentication"), s->getAuthType()},
                {QStringLiteral("ca"), ca.at(0)}, {QStringLiteral("ca_source"), ca.at(1)},
                {QStringLiteral("database"), path}, {QStringLiteral("outbox"), smtp_outbox_t::fileFor(path)}};
            tool_output_t::outLine(QJsonDocument(o).toJson(QJsonDocument::Compact));
            return 0;
        }
        out(QStringLiteral("server: ") + s->getServer());
        out(QStringLiteral("port: ") + QString::number(s->getPort()));
        out(QStringLiteral("user: ") + s->getUsername());
        out(QStringLiteral("from: ") + from);
        out(QStringLiteral("password: ") + password);
        out(QStringLiteral("connection: ") + s->getConnType());
        out(QStringLiteral("authentication: ") + s->getAuthType());
        out(QStringLiteral("ca: %1 (%2)").arg(ca.at(0), ca.at(1)));
        out(QStringLiteral("database: ") + path);
        out(QStringLiteral("outbox: ") + smtp_outbox_t::fileFor(path));
        return 0;
    });
}

// --- recipients ----------------------------------------------------------------

int notify_tool_t::recipientsAdd() {
    // run() has already checked that there is exactly one operand, so at(0) is valid.
    QString const address = operands_.at(0);
    QString const name = args_.value(QStringLiteral("--name"));
    if (!smtp_client_t::isValidAddress(address))
        return bad(QStringLiteral("\"%1\" is not a plain e-mail address (like name@example.org)").arg(address));
    if (hasControl(name)) return bad(QStringLiteral("--name must not contain control characters"));
    return withDatabase([&](database_t& db) {
        // One mailbox once: the outbox's rule (the domain without regard to case).
        QString const mailbox = smtp_outbox_t::mailboxKey(address);
        auto const emails = db.getPersistent()->getDbs()->getNotify()->getEmails();
        for (auto it = emails.cbegin(); it != emails.cend(); ++it)
            if (it.value() && smtp_outbox_t::mailboxKey(it.value()->getAddress()) == mailbox)
                return bad(QStringLiteral("\"%1\" is already stored, under the key %2").arg(address, it.key()));
        // The database chooses the key, and an empty one means that it refused. The key is printed
        // even with --quiet, because recipients remove needs it.
        QString const key = db.addEmail(address, name);
        if (key.isEmpty()) return bad(QStringLiteral("recipient refused: ") + db.lastError());
        out(key);
        return 0;
    });
}

int notify_tool_t::recipientsList() {
    return withDatabase([&](database_t& db) {
        auto const emails = db.getPersistent()->getDbs()->getNotify()->getEmails();
        bool const json = args_.has(QStringLiteral("--json"));
        for (auto it = emails.cbegin(); it != emails.cend(); ++it) {
            // The map holds pointers, and an entry without an object has nothing to print.
            if (!it.value()) continue;
            if (json)
                tool_output_t::outLine(QJsonDocument(QJsonObject{{QStringLiteral("key"), it.key()},
                                                         {QStringLiteral("address"), it.value()->getAddress()},
                                                         {QStringLiteral("name"), it.value()->getDescription()}})
                                           .toJson(QJsonDocument::Compact));
            else
                outFields({it.key(), it.value()->getAddress(), it.value()->getDescription()});
        }
        return 0;
    });
}

int notify_tool_t::recipientsRemove() {
    return withDatabase([&](database_t& db) {
        if (!db.removeEmail(operands_.at(0)))
            return bad(QStringLiteral("no recipient has the key \"%1\"").arg(operands_.at(0)));
        if (!quiet()) out(QStringLiteral("removed ") + operands_.at(0));
        return 0;
    });
}

// --- brand and installation ----------------------------------------------------

int notify_tool_t::brandSet() {
    QString const text = operands_.at(0);
    // Checked before the database is opened, so a wrong name creates no file and getType() is
    // called for a known text only.
    if (!type_brand_t::isKnown(text))
        return bad(QStringLiteral("unknown brand \"%1\" (PALUX, VARNEK or SOLK)").arg(text));
    return withDatabase([&](database_t& db) {
        type_brand_t const brand = type_brand_t::getType(text);
        if (!db.setBrand(brand)) return bad(QStringLiteral("brand refused: ") + db.lastError());
        // Prints the text of the parsed brand and not the operand, so the user sees the name as it
        // is stored.
        out(QStringLiteral("brand: ") + brand.ToString());
        return 0;
    });
}

int notify_tool_t::brandShow() {
    return withDatabase([&](database_t& db) {
        out(db.getBrand().ToString());
        return 0;
    });
}

int notify_tool_t::installationSet() {
    // Asks whether the option was given, not whether it holds text, so an empty description passes
    // this check and goes on to the database.
    if (!args_.has(QStringLiteral("--description")))
        return bad(QStringLiteral("usage: smtp-notify installation set --description TEXT"));
    QString const description = args_.value(QStringLiteral("--description"));
    // Refused before the database is opened, so a bad text does not create a file.
    if (hasControl(description)) return bad(QStringLiteral("--description must not contain control characters"));
    return withDatabase([&](database_t& db) {
        if (!db.setInstallationDescription(description)) return bad(QStringLiteral("refused: ") + db.lastError());
        if (!quiet()) out(QStringLiteral("installation description stored"));
        return 0;
    });
}

int notify_tool_t::installationShow() {
    return withDatabase([&](database_t& db) {
        out(db.getRealtime()->getDbs()->getInstallation()->getDescription());
        return 0;
    });
}

int notify_tool_t::devicesAdd() {
    QString const key = operands_.at(0);
    QString const type = args_.value(QStringLiteral("--type"));
    QString const serial = args_.value(QStringLiteral("--serial"));
    // has() keeps a missing option apart from an empty value, which value() alone cannot do.
    if (!args_.has(QStringLiteral("--type")) || !args_.has(QStringLiteral("--serial")))
        return bad(QStringLiteral("usage: smtp-notify devices add KEY --type TYPE --serial SERIAL"));
    // The serial is left out of this check: an empty --serial passes, while key and type need
    // something other than spaces.
    if (key.trimmed().isEmpty() || type.trimmed().isEmpty())
        return bad(QStringLiteral("the key and the type must not be empty"));
    if (hasControl(key) || hasControl(type) || hasControl(serial))
        return bad(QStringLiteral("key, type and serial must not contain control characters"));
    return withDatabase([&](database_t& db) {
        if (!db.setMqttDevice(key, type, serial)) return bad(QStringLiteral("device refused: ") + db.lastError());
        if (!quiet()) out(QStringLiteral("device stored: ") + key);
        return 0;
    });
}

int notify_tool_t::devicesList() {
    return withDatabase([&](database_t& db) {
        auto const devices = db.getRealtime()->getDbs()->getInstallation()->getMqttDevices();
        for (auto it = devices.cbegin(); it != devices.cend(); ++it)
            if (it.value()) outFields({it.key(), it.value()->getType(), it.value()->getSerial()});
        return 0;
    });
}

int notify_tool_t::devicesRemove() {
    return withDatabase([&](database_t& db) {
        QString const key = operands_.at(0);
        // The lookup before the removal keeps an unknown key apart from a refusal by the database,
        // which brings its own reason in lastError().
        if (!db.getRealtime()->getDbs()->getInstallation()->getMqttDevices().contains(key))
            return bad(QStringLiteral("no device has the key \"%1\"").arg(key));
        if (!db.removeMqttDevice(key)) return bad(QStringLiteral("refused: ") + db.lastError());
        if (!quiet()) out(QStringLiteral("removed ") + key);
        return 0;
    });
}

// --- engine commands -------------------------------------------------------------

bool notify_tool_t::inputText(QString* text, int* status) const {
    // On success *text holds the input and *status is not touched. On false the problem has been
    // reported and *status holds the exit status.
    bool const preview = command_ == QLatin1String("preview");  // its --html is the file written
    QStringList given;
    // For preview the line "--text T --html FILE" gives one input, because its --html is an
    // output. The same two options given to send are two inputs and are refused below.
    for (QString const& o : input_options)
        if (args_.has(o) && !(preview && o.startsWith(QLatin1String("--html")))) given << o;
    if (given.isEmpty()) {
        *status = missing(preview ? QStringLiteral("--text") : QStringLiteral("--text (or --html)"));
        return false;
    }
    if (given.size() > 1) {
        *status = bad(QStringLiteral("%1: give only one of %2").arg(command_, given.join(QStringLiteral(", "))));
        return false;
    }
    QString const name = given.first();
    QString const value = args_.value(name);
    // Only --text and --html carry the text itself, and "-" makes them read standard input. The
    // test further down looks at the value alone, so a file option with "-" reads standard input
    // too.
    if (!name.endsWith(QLatin1String("-file")) && value != QLatin1String("-")) {
        *text = value;
        return true;
    }
    // A file, or standard input for "-": UTF-8, at most 1 MiB.
    const qint64 limit = 1024 * 1024;
    QFile file;
    // Standard input is opened from the existing handle. In the other case the comma expression
    // first sets the name, and its value is the result of open().
    bool const opened = value == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                    : (file.setFileName(value), file.open(QIODevice::ReadOnly));
    if (!opened) {
        *status = bad(QStringLiteral("%1 %2: cannot read it").arg(name, value));
        return false;
    }
    // One byte more than the limit is requested: 1048576 bytes are accepted, and a result of
    // 1048577 shows that there is more, without reading a huge file to its end.
    QByteArray const bytes = file.read(limit + 1);
    if (bytes.size() > limit) {
        *status = bad(QStringLiteral("%1 %2: longer than 1 MiB").arg(name, value));
        return false;
    }
    QTextCodec::ConverterState state;
    QString const decoded = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    // NUL is valid UTF-8, so the decoder does not count it and it needs a test of its own.
    if (state.invalidChars > 0 || bytes.contains('\0')) {
        *status = bad(QStringLiteral("%1 %2: not UTF-8 text").arg(name, value));
        return false;
    }
    *text = decoded;
    return true;
}

// Checks all options before the host starts, hands over one notification and waits in the event
// loop until the outcome has set the status. There are two other ways out, both through exitNow():
// a signal, and an attempt of another entry that is still in flight at the end.
int notify_tool_t::send() {
    if (!args_.has(QStringLiteral("--subject"))) return missing(QStringLiteral("--subject"));
    QString text;
    int inputStatus = 0;
    if (!inputText(&text, &inputStatus)) return inputStatus;
    QStringList const to = args_.values(QStringLiteral("--to"));
    for (QString const& address : to)
        if (!smtp_client_t::isValidAddress(address))
            return bad(
                QStringLiteral("--to \"%1\" is not a plain e-mail address (like name@example.org)").arg(address));
    bool const json = args_.has(QStringLiteral("--json"));
    QString reason;
    if (!outbox_commands_t::applySchedule(args_, &reason)) return bad(reason);
    bool isDefault = false;
    QString const path = databasePath(&isDefault);
    // The host opens the file itself, so openDatabase(), which would create the default folder, is
    // not involved and the folder is made here.
    if (isDefault) QDir().mkpath(QFileInfo(path).path());
    // Installed before the host opens the database, so a signal that arrives meanwhile is
    // remembered and answered later instead of ending the process at once.
    stop_signal_t stop;
    stop.install();
    notify_host_t host;
    if (!host.start(path, &reason)) return bad(QStringLiteral("cannot open the database %1: %2").arg(path, reason));
    warnLooseDatabase(path);
    host.setRecipients(to);
    QEventLoop loop;
    int status = 1;
    // outboxId comes with the outcome, kept as soon as the entry is on disk. While kept is set and
    // the outcome is still open, the notification waits for its first attempt, which is what the
    // signal handling relies on. The callbacks run on this thread, so neither variable needs a
    // lock.
    qint64 outboxId = 0;
    qint64 kept = 0;
    std::unique_ptr<status_line_t> waiting;
    if (statusEnabled()) {
        // The host's database lives in another thread, so server and port are read through a
        // second one, which is closed at the end of this block.
        database_t const db(path);  // only for the line: where it goes
        ps_smtp_notify_t const* s = db.getPersistent()->getDbs()->getNotify()->getSMTP();
        // The last arg() puts %1 in the place of %3, so the text keeps one open placeholder for
        // status_stages_t. For mail.example.org and port 587 it is "sending via
        // mail.example.org:587 (%1 s)...".
        auto const stages = std::make_shared<status_stages_t>(QStringLiteral("sending via %1:%2 (%3 s)...")
                                                                  .arg(s->getServer())
                                                                  .arg(s->getPort())
                                                                  .arg(QStringLiteral("%1")),
            s->getConnType() == type_smtp_connection_type_t::SSL.ToString());
        smtp_transcript_t::install(stages);
        // The lambda holds its own share of the stages, so the source of the text lives as long as
        // the line that shows it.
        waiting = std::make_unique<status_line_t>([stages] { return stages->text(); }, true);
    }
    // On SIGTERM/SIGINT: once kept, it is retried later; the attempt in
    // flight is abandoned.
    auto queuedNow = [&] {
        // The progress line is cleared first, or the message would be printed into it. exitNow()
        // does not return, so no destructor runs and nothing waits for the attempt in flight.
        if (waiting) waiting->clear();
        out(QStringLiteral("queued %1: waiting for its first attempt; %2").arg(kept).arg(retriedBy()));
        notify_host_t::exitNow(outbox_commands_t::queuedStatus);
    };
    QObject::connect(&stop, &stop_signal_t::raised, &loop, [&] {
        // Without an entry the 1.5 s timer below decides. If the commit comes first, its callback
        // sees the raised signal and exits as queued; if a refusal comes first, the loop ends in
        // the normal way; otherwise the process ends with status 1.
        if (kept > 0) queuedNow();
        // Not kept yet: its hand-over ends within moments, or not at all.
        QTimer::singleShot(1500, &loop, [&] {
            if (waiting) waiting->clear();
            err(QStringLiteral("stopped before the notification was kept"));
            notify_host_t::exitNow(1);
        });
    });
    // The first callback gets the outcome and the second the commit, although the commit comes
    // first in time. A refused request gets the outcome alone.
    host.send(
        args_.value(QStringLiteral("--subject")), text,
        [&](notify_host_t::outcome_t const& o) {
            if (waiting) waiting->clear();
            outboxId = o.outboxId;
            // The entry's state after the attempt; none when it was not kept.
            auto const is = [&](smtp_entry_state_t s) { return o.state == s; };
            // -1 is set by the host when nothing was handed to the SMTP client. It is tested first
            // because such a request has no entry state and would otherwise end in the last
            // branch, as a failed delivery without the hint for missing recipients.
            if (o.error == -1) {
                err(o.message == QLatin1String("no recipients stored")
                        ? QStringLiteral("no recipients stored; add one with: smtp-notify recipients add ADDRESS")
                        : o.message);
                status = 1;
            } else if (is(smtp_entry_state_t::pending)) {
                // Kept: it (or a recipient) waits for a retry.
                if (!json) out(QStringLiteral("queued %1: %2; %3").arg(o.outboxId).arg(o.reason, retriedBy()));
                // Printed even with --quiet, and not counted as a failure: the entry is kept, and
                // the status tells a script not to send the text again.
                status = outbox_commands_t::queuedStatus;
            } else if (is(smtp_entry_state_t::held)) {
                // Kept, but only new settings can send it.
                if (!json)
                    out(QStringLiteral("held %1: %2 (fix the settings, then run: smtp-notify outbox flush)")
                            .arg(o.outboxId)
                            .arg(o.reason));
                // A status of its own, since waiting does not help here: the entry stays until the
                // settings are changed.
                status = outbox_commands_t::heldStatus;
            } else if (is(smtp_entry_state_t::dropped)) {
                // Dropped from the outbox meanwhile: what its attempt did stands.
                if (o.ok) {
                    // The message went out before its entry was dropped, so the reason is only a
                    // notice and the status is 0.
                    err(o.reason);
                    if (!json && !quiet()) out(QStringLiteral("sent"));
                } else {
                    err(QStringLiteral("not sent (%1) [%2 %3] %4")
                            .arg(o.reason)
                            .arg(o.error)
                            .arg(errorName(o.error), o.message));
                }
                status = o.ok ? 0 : 1;
            } else if (o.state && !is(smtp_entry_state_t::delivered)) {
                // Here the state is neither pending, held, dropped nor delivered, failed for
                // instance. The state decides, so the line says "not sent" whatever ok says.
                err(QStringLiteral("not sent [%1 %2] %3").arg(o.error).arg(errorName(o.error), o.message));
                status = 1;
            } else if (o.ok || is(smtp_entry_state_t::delivered)) {
                // An error value beside an accepted message means that some recipients were
                // refused for good. They are named on standard error, while the status stays 0
                // because the message went out.
                if (o.error != 0) err(QStringLiteral("accepted with a warning [%1] %2").arg(o.error).arg(o.message));
                if (!json && !quiet()) out(sentLine(smtp_outbox_t::fileFor(path), o.outboxId));
                status = 0;
            } else {
                // Reached without an entry state and without ok: the outbox kept nothing and the
                // attempt failed, so no retry will follow.
                err(QStringLiteral("not sent [%1 %2] %3").arg(o.error).arg(errorName(o.error), o.message));
                status = 1;
            }
            loop.quit();
        },
        [&](qint64 id) {
            kept = id;
            // A signal that came before the commit is answered here, as soon as there is an entry
            // to leave behind.
            if (stop.isRaised()) queuedNow();
        });
    loop.exec();
    // --json: the entry as the outbox keeps it after the first attempt.
    if (json && outboxId != 0) {
        // An entry that gives no line prints nothing; the exit status still tells the outcome.
        QByteArray const line = outbox_commands_t::entryJson(smtp_outbox_t::fileFor(path), outboxId);
        if (!line.isEmpty()) tool_output_t::outLine(line);
    }
    // Its own outcome is known; another entry's attempt this process may
    // have started meanwhile gets a moment, then is left to the next process.
    if (!notify_host_t::settleWithin(2000)) notify_host_t::exitNow(status);
    return status;
}

// Takes one of two ways. With --to or --login-only probe_command_t runs the test on a database
// opened here; without them the engine's own test runs through a host. The overrides are merged
// into a copy of the stored settings, and this function does not write them back.
int notify_tool_t::test() {
    bool isDefault = false;
    QString const path = databasePath(&isDefault);
    if (isDefault) QDir().mkpath(QFileInfo(path).path());
    // Check the overrides before anything runs.
    int status = 0;
    ps_smtp_notify_t settings;
    {
        // The block closes this database before the host opens the same file. The settings are
        // copied out, so they stay valid afterwards.
        auto db = openDatabase(&status);
        if (!db) return status;
        settings = *db->getPersistent()->getDbs()->getNotify()->getSMTP();
    }
    QString reason;
    bool passwordGiven = false;
    if (!mergeServerOptions(args_, &settings, &reason, &passwordGiven)) return bad(reason);

    if (args_.has(QStringLiteral("--to")) || args_.has(QStringLiteral("--login-only"))) {
        // The two exclude each other, as one asks for a message and the other for none. This is
        // checked before the database is opened again.
        if (args_.has(QStringLiteral("--to")) && args_.has(QStringLiteral("--login-only")))
            return bad(QStringLiteral("test takes --to or --login-only, not both"));
        QString const to = args_.value(QStringLiteral("--to"));
        if (args_.has(QStringLiteral("--to")) && !smtp_client_t::isValidAddress(to))
            return bad(QStringLiteral("--to \"%1\" is not a plain e-mail address (like name@example.org)").arg(to));
        auto db = openDatabase(&status);
        if (!db) return status;
        return args_.has(QStringLiteral("--to")) ? probe_command_t::testTo(*db, settings, to)
                                                 : probe_command_t::loginOnly(*db, settings);
    }
    notify_host_t host;
    if (!host.start(path, &reason)) return bad(QStringLiteral("cannot open the database %1: %2").arg(path, reason));
    warnLooseDatabase(path);
    QEventLoop loop;
    // The open above may have left another value here. From now on the test counts as failed until
    // the callback reports success.
    status = 1;
    bool const json = args_.has(QStringLiteral("--json"));
    // Created in any case, because the status line below takes its text from it, but installed as
    // the transcript only when that line is shown. The last arg() leaves %1 open, as in send.
    auto const stages = std::make_shared<status_stages_t>(QStringLiteral("testing %1:%2 (%3 s)...")
                                                              .arg(settings.getServer())
                                                              .arg(settings.getPort())
                                                              .arg(QStringLiteral("%1")),
        settings.getConnType() == type_smtp_connection_type_t::SSL.ToString());
    if (statusEnabled()) smtp_transcript_t::install(stages);
    status_line_t waiting([stages] { return stages->text(); }, statusEnabled());
    host.test(settings, [&](int code, QString const& message) {
        waiting.clear();
        if (json) {
            // The error text goes into the object and not to standard error, so a program gets the
            // whole outcome in one line.
            tool_output_t::outLine(QJsonDocument(
                QJsonObject{{QStringLiteral("ok"), code == 0}, {QStringLiteral("error"), code},
                    {QStringLiteral("error_name"), errorName(code)},
                    {QStringLiteral("message"),
                        message}}).toJson(QJsonDocument::Compact));
            status = code == 0 ? 0 : 1;
        } else if (code == 0) {
            out(QStringLiteral("SMTP test: 0 NoError"));
            status = 0;
        } else {
            // The outcome goes to standard output for a failure too, and only the engine's message
            // to standard error. A script can read the code from one stream in both cases.
            out(QStringLiteral("SMTP test: %1 %2").arg(code).arg(errorName(code)));
            if (!message.isEmpty()) err(message);
            status = 1;
        }
        loop.quit();
    });
    loop.exec();
    return status;
}

// Works without a host, on a copy of the stored settings with the overrides merged in. probe is
// one of the read-only commands, so without a database file it runs on the defaults and the
// options given, and no file is created.
int notify_tool_t::probe() {
    int status = 0;
    auto db = openDatabase(&status);
    if (!db) return status;
    ps_smtp_notify_t settings = *db->getPersistent()->getDbs()->getNotify()->getSMTP();
    QString reason;
    bool passwordGiven = false;
    if (!mergeServerOptions(args_, &settings, &reason, &passwordGiven)) return bad(reason);
    return probe_command_t::probe(*db, settings, args_.has(QStringLiteral("--json")));
}

int notify_tool_t::serve() {
    QString reason;
    if (!outbox_commands_t::applySchedule(args_, &reason)) return bad(reason);
    bool isDefault = false;
    QString const path = databasePath(&isDefault);
    if (isDefault) QDir().mkpath(QFileInfo(path).path());
    // Declared before the session and so destroyed after it: the session holds a pointer to the
    // host and must not outlive it.
    notify_host_t host;
    serve_session_t session(&host);
    if (args_.has(QStringLiteral("--answer-within"))) {
        bool isNumber = false;
        // The check is written as !(seconds >= 0) so that it also catches a NaN, which a plain
        // seconds < 0 would let through. A value of 0.5 becomes 500 ms, and fractions of a
        // millisecond are cut off.
        double const seconds = args_.value(QStringLiteral("--answer-within")).toDouble(&isNumber);
        if (!isNumber || !(seconds >= 0) || seconds > 86400)
            return bad(QStringLiteral("--answer-within takes a number of seconds from 0 to 86400"));
        session.setAnswerWithin(qint64(seconds * 1000));
    }
    // Signals first: a SIGTERM while the database opens ends the session
    // cleanly instead of killing the process.
    if (!session.start()) {
        err(QStringLiteral("cannot install the signal handlers"));
        return 1;
    }
    if (!host.start(path, &reason)) return bad(QStringLiteral("cannot open the database %1: %2").arg(path, reason));
    warnLooseDatabase(path);
    utility::logs::classlogs::getInstance()->log_asynch(QStringLiteral("serving requests from standard input"),
        utility::logs::Info, QStringLiteral("serve"), __FILE__, __LINE__);
    QEventLoop loop;
    // Queued, because the session may finish before exec() has started. A direct quit() would be
    // lost then and the loop would run on, while a queued one is delivered once the loop runs.
    QObject::connect(&session, &serve_session_t::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    loop.exec();
    // Every request read is committed (a hand-over takes milliseconds);
    // attempts still running are abandoned: the next process takes them over.
    QElapsedTimer committing;
    // Waits at most 500 ms, in slices of up to 20 ms. The callbacks that lower uncommitted() are
    // delivered to this thread, so its events must be processed during the wait; a plain sleep
    // would never see the count fall.
    committing.start();
    while (host.uncommitted() > 0 && committing.elapsed() < 500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The status is 0 on both ways out. End of input or a signal is the normal end of serve, and
    // what has not been sent stays in the outbox.
    if (!notify_host_t::settleWithin(100)) notify_host_t::exitNow(0);
    return 0;
}

// --- the outbox -------------------------------------------------------------------

int notify_tool_t::outboxList() {
    // List and drop need only the name of the outbox file, which is derived from the database
    // path. Neither opens the database or starts the engine.
    bool isDefault = false;
    return outbox_commands_t::list(smtp_outbox_t::fileFor(databasePath(&isDefault)), args_);
}

int notify_tool_t::outboxDrop() {
    bool isDefault = false;
    return outbox_commands_t::drop(
        smtp_outbox_t::fileFor(databasePath(&isDefault)), operands_, args_.has(QStringLiteral("--all")));
}

// The common frame of outbox flush and outbox run: schedule, default folder, signals and host
// first, then the work, whose result becomes the exit status. The work gets the outbox file and a
// function to ask whether a signal has arrived. That function refers to a local object here, so it
// must not be kept beyond the call.
int notify_tool_t::withOutboxHost(std::function<int(QString const&, std::function<bool()> const&)> const& work) {
    QString reason;
    if (!outbox_commands_t::applySchedule(args_, &reason)) return bad(reason);
    bool isDefault = false;
    QString const path = databasePath(&isDefault);
    if (isDefault) QDir().mkpath(QFileInfo(path).path());
    stop_signal_t stop;
    stop.install();
    // The engine's client sends what the outbox attempts.
    notify_host_t host;
    if (!host.start(path, &reason)) return bad(QStringLiteral("cannot open the database %1: %2").arg(path, reason));
    int const status = work(smtp_outbox_t::fileFor(path), [&] { return stop.isRaised(); });
    // An attempt still in flight (stopped) is abandoned: the next process takes it over.
    if (!notify_host_t::settleWithin(100)) notify_host_t::exitNow(status);
    return status;
}

int notify_tool_t::outboxFlush() {
    return withOutboxHost([](QString const& file, std::function<bool()> const& stopped) {
        return outbox_commands_t::flush(file, stopped);
    });
}

int notify_tool_t::outboxRun() {
    bool const once = args_.has(QStringLiteral("--once"));
    return withOutboxHost([once](QString const& file, std::function<bool()> const& stopped) {
        return outbox_commands_t::run(file, once, stopped);
    });
}

namespace {

// A path a preview writes: its folder must exist and be writable, and the
// path must not be a folder. Empty when fine, else the refusal.
QString outputProblem(QString const& option, QString const& path) {
    QFileInfo const file(path);
    // Taken from the absolute path, so a bare name such as out.html is checked against the current
    // folder.
    QFileInfo const folder(file.absolutePath());
    if (path.isEmpty()) return QStringLiteral("%1 needs a file name").arg(option);
    if (file.isDir()) return QStringLiteral("%1 %2: is a folder").arg(option, path);
    if (!folder.isDir())
        return QStringLiteral("%1 %2: the folder %3 does not exist").arg(option, path, folder.filePath());
    if (!folder.isWritable())
        return QStringLiteral("%1 %2: the folder %3 is not writable").arg(option, path, folder.filePath());
    return QString();
}

// QSaveFile writes to a temporary file and puts it in place in commit(), so a failed write leaves
// an existing file as it was. After a short write commit() is not reached, and the temporary file
// is discarded.
bool writeFile(QString const& path, QByteArray const& bytes) {
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

// The composed message for a person to read: its header block as it goes
// out, then the text part and the HTML part decoded.
QString readable(QByteArray const& message, QString const& text, QString const& html) {
    // The header block ends at the first empty line. CRLF is turned into LF for the terminal; the
    // message itself keeps its line ends.
    QString const headers = QString::fromLatin1(message.left(message.indexOf("\r\n\r\n")))
                                .replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return headers + QStringLiteral("\n\n--- text/plain ---\n") + text.trimmed() +
           QStringLiteral("\n\n--- text/html ---\n") + html.trimmed() + QLatin1Char('\n');
}

}  // namespace

// Checks all options and output paths first, then composes the message once and passes it to the
// outputs asked for, or to standard output when there are none. No host is started and nothing is
// sent.
int notify_tool_t::preview() {
    if (!args_.has(QStringLiteral("--subject"))) return missing(QStringLiteral("--subject"));
    QString text;
    int inputStatus = 0;
    if (!inputText(&text, &inputStatus)) return inputStatus;
    if (args_.has(QStringLiteral("--brand")) && !type_brand_t::isKnown(args_.value(QStringLiteral("--brand"))))
        return bad(
            QStringLiteral("unknown brand \"%1\" (PALUX, VARNEK or SOLK)").arg(args_.value(QStringLiteral("--brand"))));
    int width = chromium_renderer_t::defaultWidth;
    if (args_.has(QStringLiteral("--width"))) {
        bool ok = false;
        width = args_.value(QStringLiteral("--width")).toInt(&ok);
        // 200 and 4000 are both accepted. toInt() fails on an empty or non-numeric value, which
        // gets the same message as a number out of range.
        if (!ok || width < 200 || width > 4000) return bad(QStringLiteral("--width takes 200 to 4000 (pixels)"));
        if (!args_.has(QStringLiteral("--png"))) return bad(QStringLiteral("--width is for --png"));
    }
    // Every output path is checked before anything is composed or started.
    for (QString const& option : {QStringLiteral("--eml"), QStringLiteral("--html"), QStringLiteral("--png")}) {
        if (!args_.has(option)) continue;
        QString const problem = outputProblem(option, args_.value(option));
        if (!problem.isEmpty()) return bad(problem);
    }
    QString chromium;
    if (args_.has(QStringLiteral("--png"))) {
        // Looked up for --png alone and before the database is opened, so a missing browser is
        // reported while no file has been written yet.
        chromium = chromium_renderer_t::find(args_.value(QStringLiteral("--chromium")));
        if (chromium.isEmpty())
            return bad(
                args_.has(QStringLiteral("--chromium"))
                    ? QStringLiteral("--chromium %1: not an executable").arg(args_.value(QStringLiteral("--chromium")))
                    : QStringLiteral("no chromium on PATH; give one with --chromium PATH"));
    }
    int status = 0;
    auto db = openDatabase(&status);  // the stored brand becomes the process's
    if (!db) return status;
    // For this process only; the stored brand stays as it is.
    if (args_.has(QStringLiteral("--brand")))
        database::persistent::ps_default_t::getInstance()->setBrand(
            type_brand_t::getType(args_.value(QStringLiteral("--brand"))));

    QString const subject = args_.value(QStringLiteral("--subject"));
    // The composer is given only subject and text, so the brand has to be settled by now. The
    // order above matters: opening the database puts the stored brand in force, and --brand then
    // replaces it for this run.
    smtp_engine::template_snmp_email_t const composer;
    QString const body = composer.getMessage(subject, text);

    // The message as send composes it: the stored sender, the stored
    // recipients as blind copies (named in a Bcc line, as a sent copy has).
    ps_smtp_notify_t const* settings = db->getPersistent()->getDbs()->getNotify()->getSMTP();
    // The same fallback that settings show reports: the stored sender, else the user name when it
    // is an address.
    QString sender = !settings->getSender().isEmpty()                         ? settings->getSender()
                     : smtp_client_t::isValidAddress(settings->getUsername()) ? settings->getUsername()
                                                                              : QString();
    bool const anyFile =
        args_.has(QStringLiteral("--eml")) || args_.has(QStringLiteral("--html")) || args_.has(QStringLiteral("--png"));
    if (sender.isEmpty()) {
        // Said where the headers are shown or written.
        if (!anyFile || args_.has(QStringLiteral("--eml")))
            err(QStringLiteral(
                "warning: no sender stored (settings set --from ADDRESS); the preview shows sender@invalid"));
        sender = QStringLiteral("sender@invalid");
    }
    QStringList bcc;
    QList<email_address_t> recipients;
    auto const emails = db->getPersistent()->getDbs()->getNotify()->getEmails();
    for (auto const* e : emails)
        if (e) {
            // The message gets address and name, while the list for the Bcc line gets the bare
            // address.
            recipients.append(email_address_t(e->getAddress(), e->getDescription()));
            bcc << e->getAddress();
        }
    email_message_t message(nullptr);
    message.setSubject(subject);
    message.setSender(email_address_t(sender, QString()));
    message.setDestinationCCN(recipients);
    message.setBody(body);
    QByteArray wire;
    QString reason;
    // A refusal here is status 1 and not 2: the command line was fine, but the message could not
    // be built. None of the output files has been written yet.
    if (!smtp_client_t::composeMessage(message, sender, &wire, &reason)) {
        err(QStringLiteral("cannot compose the message: ") + reason);
        return 1;
    }
    if (!bcc.isEmpty()) {
        // indexOf() finds the CRLF that ends the header before Subject. The inserted text begins
        // with a CRLF of its own, and the one found then closes the Bcc line. Several addresses
        // are joined with a comma, CRLF and a space, which folds them as one header. Without a
        // Subject header nothing is inserted.
        int const to = wire.indexOf("\r\nSubject: ");
        if (to > 0) wire.insert(to, "\r\nBcc: " + bcc.join(QStringLiteral(",\r\n ")).toLatin1());
    }

    // Without an output option the message itself is the output. With one, standard output carries
    // just the absolute paths of the files.
    if (!anyFile) {
        std::fputs(readable(wire, smtp_client_t::htmlToText(body), body).toUtf8().constData(), stdout);
        return 0;
    }
    if (args_.has(QStringLiteral("--eml"))) {
        if (!writeFile(args_.value(QStringLiteral("--eml")), wire)) {
            err(QStringLiteral("cannot write %1").arg(args_.value(QStringLiteral("--eml"))));
            return 1;
        }
        out(QFileInfo(args_.value(QStringLiteral("--eml"))).absoluteFilePath());
    }
    // Deletes its folder when the function returns. With --png alone the HTML file lives there,
    // just long enough for the browser to read it.
    QTemporaryDir scratch;
    QString htmlFile = args_.value(QStringLiteral("--html"));
    if (htmlFile.isEmpty()) htmlFile = scratch.filePath(QStringLiteral("body.html"));
    // The HTML file is written for --png as well, because the renderer takes a file name and not
    // the text.
    if ((args_.has(QStringLiteral("--html")) || args_.has(QStringLiteral("--png"))) &&
        !writeFile(htmlFile, body.toUtf8())) {
        err(QStringLiteral("cannot write %1").arg(htmlFile));
        return 1;
    }
    if (args_.has(QStringLiteral("--png"))) {
        QString error;
        if (!chromium_renderer_t::render(chromium, htmlFile, args_.value(QStringLiteral("--png")), width, &error)) {
            err(error);
            return 1;
        }
        out(QFileInfo(args_.value(QStringLiteral("--png"))).absoluteFilePath());
    }
    if (args_.has(QStringLiteral("--html"))) out(QFileInfo(htmlFile).absoluteFilePath());
    return 0;
}

// The outcome of the read and the options banner reach the tool as log records, so they are
// collected through an observer and printed afterwards, failures to standard error and the banner
// to standard output.
int notify_tool_t::configRead() {
    auto* logs = utility::logs::classlogs::getInstance();
    std::mutex linesMutex;
    QStringList banner;
    QStringList failures;
    // Messages logged by a function named print make up the banner, and other records of level 0
    // are failures; the rest is ignored. The mutex is there because other threads may log at the
    // same time.
    int const observer = logs->addObserver([&](utility::logs::record_t const& r) {
        std::lock_guard<std::mutex> lock(linesMutex);
        if (r.function == QLatin1String("print"))
            banner << r.message;
        else if (r.level == 0)
            failures << r.message;
    });
    bool const ok = utility::http_read_config_server_t::getInstance()->read_configuration();
    // Called whether or not the read succeeded, so the banner is shown in both cases. It must run
    // while the observer is registered, or its records would not be collected.
    utility::tavrin_option_t::print();
    // The observer refers to the lists and the mutex of this function, so it has to go before they
    // do. After this call the lists are read without the lock.
    logs->removeObserver(observer);
    for (QString const& line : failures) err(line);
    for (QString const& line : banner) out(line);
    return ok ? 0 : 1;
}

// --- oauth ----------------------------------------------------------------------

int notify_tool_t::oauthLogin() {
    // The oauth commands get a function instead of an open database, so each can choose when to
    // open it, and the rules and messages of openDatabase() still apply. Since that function looks
    // at command_, oauth show on a missing file reads a scratch database, while the other three
    // open the real one.
    return oauth_commands_t(args_, [this](int* s) { return openDatabase(s); }).login();
}
int notify_tool_t::oauthShow() {
    return oauth_commands_t(args_, [this](int* s) { return openDatabase(s); }).show();
}
int notify_tool_t::oauthRefresh() {
    return oauth_commands_t(args_, [this](int* s) { return openDatabase(s); }).refresh();
}
int notify_tool_t::oauthLogout() {
    return oauth_commands_t(args_, [this](int* s) { return openDatabase(s); }).logout();
}
