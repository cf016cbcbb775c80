#include "notify_tool_t.h"

#include "chromium_renderer_t.h"
#include "notify_host_t.h"
#include "oauth_commands_t.h"
#include "outbox_commands_t.h"
#include "serve_session_t.h"
#include "stderr_log_t.h"
#include "stdin_reader_t.h"
#include "tool_output_t.h"

#include "classlogs.h"
#include "database_t.h"
#include "http_read_config_server_t.h"
#include "ps_default_t.h"
#include "ps_smtp_notify_t.h"
#include "smtp_client_t.h"
#include "smtp_outbox_t.h"
#include "tavrin_option_t.h"
#include "template_snmp_email_t.h"
#include "type_brand_t.h"
#include "type_smtp_auth_type_t.h"
#include "type_smtp_connection_type_t.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <unistd.h>

using database::database_t;
using database::definition::type_brand_t;
using database::definition::smtp::type_smtp_auth_type_t;
using database::definition::smtp::type_smtp_connection_type_t;
using database::persistent::objects::ps_smtp_notify_t;

namespace {

const QStringList common_options = {QStringLiteral("--ca-file"), QStringLiteral("--db"), QStringLiteral("--log-level"),
                                    QStringLiteral("--help")};
const QStringList server_options = {QStringLiteral("--server"),     QStringLiteral("--port"),
                                    QStringLiteral("--user"),       QStringLiteral("--connection"),
                                    QStringLiteral("--auth"),       QStringLiteral("--password-stdin")};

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
    static bool warned = false;
    QString const problem = database_t::modeProblem(path);
    if (warned || problem.isEmpty()) return;
    warned = true;
    err(QStringLiteral("warning: ") + problem + QStringLiteral(" (chmod 600 it)"));
}

struct command_t {
    QString name;
    int operands;  // exact number of words after the command; -1: checked by the command
    QStringList options;
    QString synopsis;
    QString help;
    int (notify_tool_t::*handler)();
};

QString connectionTexts() { return type_smtp_connection_type_t::texts().join(QStringLiteral(", ")); }
QString authTexts() { return type_smtp_auth_type_t::texts().join(QStringLiteral(", ")); }

QString serverOptionsHelp() {
    return QStringLiteral(
               "  --server HOST        SMTP server host name or address\n"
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

QList<command_t> const& commands() {
    static const QList<command_t> table = {
        {QStringLiteral("settings set"), 0, server_options + QStringList{QStringLiteral("--from")},
         QStringLiteral("settings set [--server H] [--port P] [--user U] [--connection C] [--auth A] [--password-stdin]"
                        " [--from ADDRESS]"),
         QStringLiteral("Stores the SMTP settings; options not given keep their stored value.\n") + serverOptionsHelp() +
             QStringLiteral("  --from ADDRESS       sender of the notifications (empty: cleared); without it\n"
                            "                       the user name is the sender when it is an address\n"),
         &notify_tool_t::settingsSet},
        {QStringLiteral("settings show"), 0, {}, QStringLiteral("settings show"),
         QStringLiteral("Prints the stored SMTP settings, the password masked.\n"), &notify_tool_t::settingsShow},
        {QStringLiteral("recipients add"), 1, {QStringLiteral("--name")},
         QStringLiteral("recipients add ADDRESS [--name NAME]"),
         QStringLiteral("Adds a recipient (a plain address such as ops@example.org) and prints its key.\n"),
         &notify_tool_t::recipientsAdd},
        {QStringLiteral("recipients list"), 0, {}, QStringLiteral("recipients list"),
         QStringLiteral("Prints KEY<TAB>ADDRESS<TAB>NAME for each recipient, in the order added.\n"),
         &notify_tool_t::recipientsList},
        {QStringLiteral("recipients remove"), 1, {}, QStringLiteral("recipients remove KEY"),
         QStringLiteral("Removes the recipient with the key (see recipients list).\n"), &notify_tool_t::recipientsRemove},
        {QStringLiteral("brand set"), 1, {}, QStringLiteral("brand set BRAND"),
         QStringLiteral("Stores the brand of the notifications: PALUX, VARNEK or SOLK.\n"), &notify_tool_t::brandSet},
        {QStringLiteral("brand show"), 0, {}, QStringLiteral("brand show"), QStringLiteral("Prints the stored brand.\n"),
         &notify_tool_t::brandShow},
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
        {QStringLiteral("send"), 0, QStringList{QStringLiteral("--subject"), QStringLiteral("--text")} +
                                        outbox_commands_t::scheduleOptions(),
         QStringLiteral("send --subject S --text T [--retry-first S] [--retry-max S] [--retry-lifetime S] [--rate N]"),
         QStringLiteral("Sends one branded notification to the stored recipients (blind copies), kept in the\n"
                        "outbox first, and waits for its first attempt: exit 0 when every recipient was\n"
                        "accepted or some were refused for good (a warning names them); 75 when it or a\n"
                        "recipient waits for a retry or is held, printing \"queued ID: REASON\"; else 1 with\n"
                        "the reply. The text is inserted into the HTML body as given (markup allowed).\n") +
             outbox_commands_t::scheduleHelp(),
         &notify_tool_t::send},
        {QStringLiteral("test"), 0, server_options,
         QStringLiteral("test [--server H] [--port P] [--user U] [--connection C] [--auth A] [--password-stdin]"),
         QStringLiteral("Runs the engine's SMTP test with the stored settings, or these overrides: a test\n"
                        "e-mail to the stored recipients, or only connect and log in when there are none.\n"
                        "Prints the outcome; exit 0 when it succeeded, else 1.\n") +
             serverOptionsHelp(),
         &notify_tool_t::test},
        {QStringLiteral("serve"), 0, outbox_commands_t::scheduleOptions(),
         QStringLiteral("serve [--retry-first S] [--retry-max S] [--retry-lifetime S] [--rate N]"),
         QStringLiteral("Reads requests {\"subject\": S, \"text\": T[, \"id\": X]} as JSON lines on standard\n"
                        "input and answers each, after its first attempt, with one line {\"ok\", \"error\",\n"
                        "\"message\", \"state\", \"outbox_id\"[, \"id\"]} (error: the SMTP client's value, -1\n"
                        "when refused and nothing was sent; state: delivered, queued or failed). Retries what\n"
                        "waits in the outbox in the background. Settings changed meanwhile by another\n"
                        "smtp-notify apply to the next request. Ends at end of input or on SIGTERM/SIGINT\n"
                        "after answering every request received.\n") +
             outbox_commands_t::scheduleHelp(),
         &notify_tool_t::serve},
        {QStringLiteral("outbox list"), 0, {QStringLiteral("--json"), QStringLiteral("--state"), QStringLiteral("--limit")},
         QStringLiteral("outbox list [--json] [--state STATE] [--limit N]"),
         QStringLiteral("Prints ID<TAB>STATE<TAB>ATTEMPTS<TAB>NEXT<TAB>SUBJECT for each notification kept in the\n"
                        "outbox, oldest first (STATE pending, held, sending, delivered or failed; NEXT an\n"
                        "ISO 8601 UTC time or -); --json: one JSON object per line with the recipients,\n"
                        "message_id, error, reply and reason. --state STATE: only those in STATE;\n"
                        "--limit N: at most N (the oldest).\n"),
         &notify_tool_t::outboxList},
        {QStringLiteral("outbox flush"), 0, outbox_commands_t::scheduleOptions(),
         QStringLiteral("outbox flush [--retry-first S] [--retry-max S] [--retry-lifetime S] [--rate N]"),
         QStringLiteral("Attempts every pending and held notification now and waits for the outcomes:\n"
                        "exit 0 when none is left pending or held, else 75.\n") +
             outbox_commands_t::scheduleHelp(),
         &notify_tool_t::outboxFlush},
        {QStringLiteral("outbox drop"), -1, {QStringLiteral("--all")}, QStringLiteral("outbox drop ID|--all"),
         QStringLiteral("Removes one notification (or every one) from the outbox; exit 2 for an unknown ID.\n"),
         &notify_tool_t::outboxDrop},
        {QStringLiteral("preview"), 0,
         {QStringLiteral("--subject"), QStringLiteral("--text"), QStringLiteral("--brand"), QStringLiteral("--html"),
          QStringLiteral("--png"), QStringLiteral("--chromium")},
         QStringLiteral("preview --subject S --text T [--brand B] [--html FILE] [--png FILE] [--chromium PATH]"),
         QStringLiteral("Composes the notification body (stored brand, or --brand) and prints it, or writes\n"
                        "it to --html FILE; --png FILE renders it (800x900) with headless Chromium found on\n"
                        "PATH or given by --chromium.\n"),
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

QString commonHelp() {
    return QStringLiteral(
        "Common options (before or after the command):\n"
        "  --db PATH          database file (default $XDG_DATA_HOME/libsmtp/notify.db,\n"
        "                     else ~/.local/share/libsmtp/notify.db)\n"
        "  --ca-file PATH     CA certificates for TLS (sets LIBSMTP_CA_FILE for this run)\n"
        "  --log-level N      log records of level 0..N to standard error, one per line:\n"
        "                     LEVEL<TAB>FUNCTION<TAB>MESSAGE\n"
        "  --help             help of the command\n"
        "Output: in every line the tool writes (lists, messages, errors, log lines) line\n"
        "feed, CR, tab and backslash are written as \\n, \\r, \\t and \\\\, every other\n"
        "control character as \\u and four hexadecimal digits (ESC as \\u001b).\n"
        "Exit status: 0 done, 1 failed, 2 bad usage or input (nothing changed), 75 queued\n"
        "for a retry (send, outbox flush).\n");
}

QString globalHelp() {
    QString text = QStringLiteral("Usage: smtp-notify COMMAND [OPTIONS]\n\nCommands:\n");
    for (command_t const& c : commands()) text += QStringLiteral("  ") + c.synopsis + QLatin1Char('\n');
    text += QStringLiteral("\nConnection texts: %1\nAuthentication texts: %2\n\n").arg(connectionTexts(), authTexts());
    return text + commonHelp();
}

} // namespace

notify_tool_t::notify_tool_t(QStringList const& arguments) : args_(arguments) {}

int notify_tool_t::bad(QString const& message) const {
    err(message);
    return 2;
}

int notify_tool_t::run() {
    if (!args_.isValid()) return bad(args_.error() + QStringLiteral(" (see smtp-notify --help)"));
    QStringList const words = args_.words();
    if (words.isEmpty()) {
        if (args_.has(QStringLiteral("--help"))) {
            std::fputs(globalHelp().toUtf8().constData(), stdout);
            return 0;
        }
        return bad(QStringLiteral("no command given (see smtp-notify --help)"));
    }
    command_t const* found = nullptr;
    for (command_t const& c : commands()) {
        QStringList const parts = c.name.split(QLatin1Char(' '));
        if (words.mid(0, parts.size()) == parts) {
            found = &c;
            break;
        }
    }
    if (!found) {
        QString const group = words.first();
        if (args_.has(QStringLiteral("--help"))) {
            // "smtp-notify settings --help": the group's commands.
            QString text;
            for (command_t const& c : commands())
                if (c.name.section(QLatin1Char(' '), 0, 0) == group) text += QStringLiteral("  ") + c.synopsis + '\n';
            if (!text.isEmpty()) {
                std::fputs((QStringLiteral("Usage:\n") + text).toUtf8().constData(), stdout);
                return 0;
            }
        }
        return bad(QStringLiteral("unknown command \"%1\" (see smtp-notify --help)").arg(words.join(QLatin1Char(' '))));
    }
    command_ = found->name;
    operands_ = words.mid(found->name.count(QLatin1Char(' ')) + 1);
    if (args_.has(QStringLiteral("--help"))) {
        QString const text = QStringLiteral("Usage: smtp-notify ") + found->synopsis + QStringLiteral("\n\n") +
                             found->help + QLatin1Char('\n') + commonHelp();
        std::fputs(text.toUtf8().constData(), stdout);
        return 0;
    }
    for (QString const& name : args_.names()) {
        if (name == QLatin1String("--password"))
            return bad(QStringLiteral("a password is never taken from the command line: use --password-stdin or "
                                      "SMTP_NOTIFY_PASSWORD"));
        if (name == QLatin1String("--client-secret"))
            return bad(QStringLiteral("a client secret is never taken from the command line: use --client-secret-stdin"));
        if (!common_options.contains(name) && !found->options.contains(name))
            return bad(QStringLiteral("%1 does not take %2 (see smtp-notify %1 --help)").arg(command_, name));
    }
    if (found->operands >= 0 && operands_.size() != found->operands)
        return bad(QStringLiteral("usage: smtp-notify %1").arg(found->synopsis));
    int status = 0;
    if (!setUp(&status)) return status;
    return (this->*(found->handler))();
}

bool notify_tool_t::setUp(int* status) {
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
        qputenv("LIBSMTP_CA_FILE", QFile::encodeName(ca.absoluteFilePath()));
    }

    // As the server starts: the options object, then the logger from it.
    // Until then the standard-output sink is off, so the probes' records
    // do not mix with the tool's output.
    utility::logs::log_config_t quiet;
    quiet.stdoutEnabled = false;
    utility::logs::classlogs::getInstance()->configure(quiet);
    if (logLevel >= 0) {
        static std::unique_ptr<stderr_log_t> forwarder;
        forwarder = std::make_unique<stderr_log_t>(logLevel);
    }
    utility::tavrin_option_t::createInstance(QStringLiteral("linux"), QStringLiteral(SMTP_NOTIFY_VERSION),
                                             QStringLiteral(SMTP_NOTIFY_BRANCH), QStringLiteral(SMTP_NOTIFY_COMMIT),
                                             QStringLiteral(__DATE__ " " __TIME__));
    using utility::tavrin_option_t;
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
    return true;
}

QString notify_tool_t::databasePath(bool* isDefault) const {
    *isDefault = !args_.has(QStringLiteral("--db"));
    if (!*isDefault) return args_.value(QStringLiteral("--db"));
    QString base = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    if (base.isEmpty() || QDir::isRelativePath(base))  // relative values are to be ignored
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/libsmtp/notify.db");
}

int notify_tool_t::withDatabase(std::function<int(database_t&)> const& command) const {
    int status = 0;
    auto db = openDatabase(&status);
    return db ? command(*db) : status;
}

std::unique_ptr<database_t> notify_tool_t::openDatabase(int* status) const {
    bool isDefault = false;
    QString const path = databasePath(&isDefault);
    if (path.isEmpty()) {
        *status = bad(QStringLiteral("--db needs a file name"));
        return nullptr;
    }
    if (isDefault) {
        QDir folder = QFileInfo(path).dir();
        if (!folder.exists() && !QDir().mkpath(folder.path())) {
            *status = bad(QStringLiteral("cannot create %1").arg(folder.path()));
            return nullptr;
        }
        QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    auto db = std::make_unique<database_t>(path);
    if (!db->isOpen()) {
        *status = bad(QStringLiteral("cannot open the database %1: %2").arg(path, db->lastError()));
        return nullptr;
    }
    warnLooseDatabase(path);
    return db;
}

// --- settings ----------------------------------------------------------------

namespace {

// Merges the server options given into base. False, with the reason, when
// one of them is invalid.
bool mergeServerOptions(cli_args_t const& args, ps_smtp_notify_t* settings, QString* reason, bool* passwordGiven) {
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
        int const port = args.value(QStringLiteral("--port")).toInt(&ok);
        if (!ok || port < 1 || port > 65535) {
            *reason = QStringLiteral("--port \"%1\" is out of range (1..65535)").arg(args.value(QStringLiteral("--port")));
            return false;
        }
        settings->setPort(port);
    }
    if (args.has(QStringLiteral("--user"))) {
        QString const user = args.value(QStringLiteral("--user"));
        if (hasControl(user)) {
            *reason = QStringLiteral("--user must not contain control characters");
            return false;
        }
        settings->setUsername(user);
    }
    if (args.has(QStringLiteral("--connection"))) {
        QString const text = args.value(QStringLiteral("--connection"));
        if (!type_smtp_connection_type_t::isValid(text)) {
            *reason = QStringLiteral("unknown connection \"%1\" (one of: %2)").arg(text, connectionTexts());
            return false;
        }
        settings->setConnType(text);
    }
    if (args.has(QStringLiteral("--auth"))) {
        QString const text = args.value(QStringLiteral("--auth"));
        if (!type_smtp_auth_type_t::isValid(text)) {
            *reason = QStringLiteral("unknown authentication \"%1\" (one of: %2)").arg(text, authTexts());
            return false;
        }
        settings->setAuthType(text);
    }
    *passwordGiven = true;
    if (args.has(QStringLiteral("--password-stdin"))) {
        QString password;
        stdin_reader_t::secret_status_t const read = stdin_reader_t::readSecret(STDIN_FILENO, &password);
        if (read != stdin_reader_t::SecretOk) {
            *reason = stdin_reader_t::secretError(read, QStringLiteral("--password-stdin"));
            return false;
        }
        settings->setPassword(password);
    } else if (qEnvironmentVariableIsSet("SMTP_NOTIFY_PASSWORD")) {
        settings->setPassword(QString::fromLocal8Bit(qgetenv("SMTP_NOTIFY_PASSWORD")));
    } else {
        *passwordGiven = false;
        // A stored password goes only to the server and account it was given for.
        if (settings->getServer() != stored.getServer() || settings->getUsername() != stored.getUsername())
            settings->setPassword(QString());
    }
    return true;
}

} // namespace

int notify_tool_t::settingsSet() {
    bool any = args_.has(QStringLiteral("--from"));
    for (QString const& o : server_options) any = any || args_.has(o);
    if (!any && !qEnvironmentVariableIsSet("SMTP_NOTIFY_PASSWORD"))
        return bad(QStringLiteral("nothing to set (see smtp-notify settings set --help)"));
    return withDatabase([&](database_t& db) {
        ps_smtp_notify_t const stored(*db.getPersistent()->getDbs()->getNotify()->getSMTP());
        ps_smtp_notify_t settings(stored);
        QString reason;
        bool passwordGiven = false;
        if (args_.has(QStringLiteral("--from"))) {
            QString const from = args_.value(QStringLiteral("--from"));
            if (!from.isEmpty() && !smtp_client_t::isValidAddress(from))
                return bad(QStringLiteral("--from \"%1\" is not a plain e-mail address (like name@example.org)").arg(from));
            settings.setSender(from);
        }
        if (!mergeServerOptions(args_, &settings, &reason, &passwordGiven)) return bad(reason);
        if (!db.storeSMTP(settings)) return bad(QStringLiteral("settings refused: ") + db.lastError());
        if (!passwordGiven && !stored.getPassword().isEmpty() && settings.getPassword().isEmpty())
            err(QStringLiteral("the stored password was cleared because the server or user changed; give it with "
                               "--password-stdin"));
        if (settings.getSender().isEmpty() && !smtp_client_t::isValidAddress(settings.getUsername()))
            err(QStringLiteral("the user name is not an e-mail address: notifications cannot be sent until a sender "
                               "is given with --from ADDRESS"));
        out(QStringLiteral("settings stored"));
        return 0;
    });
}

int notify_tool_t::settingsShow() {
    return withDatabase([&](database_t& db) {
        ps_smtp_notify_t const* s = db.getPersistent()->getDbs()->getNotify()->getSMTP();
        out(QStringLiteral("server: ") + s->getServer());
        out(QStringLiteral("port: ") + QString::number(s->getPort()));
        out(QStringLiteral("user: ") + s->getUsername());
        out(QStringLiteral("from: ") + (!s->getSender().isEmpty()                           ? s->getSender()
                                        : smtp_client_t::isValidAddress(s->getUsername()) ? QStringLiteral("(the user name)")
                                                                                           : QStringLiteral("(none)")));
        out(QStringLiteral("password: ") + (s->getPassword().isEmpty() ? QStringLiteral("(none)") : QStringLiteral("********")));
        out(QStringLiteral("connection: ") + s->getConnType());
        out(QStringLiteral("authentication: ") + s->getAuthType());
        return 0;
    });
}

// --- recipients ----------------------------------------------------------------

int notify_tool_t::recipientsAdd() {
    QString const address = operands_.at(0);
    QString const name = args_.value(QStringLiteral("--name"));
    if (!smtp_client_t::isValidAddress(address))
        return bad(QStringLiteral("\"%1\" is not a plain e-mail address (like name@example.org)").arg(address));
    if (hasControl(name)) return bad(QStringLiteral("--name must not contain control characters"));
    return withDatabase([&](database_t& db) {
        QString const key = db.addEmail(address, name);
        if (key.isEmpty()) return bad(QStringLiteral("recipient refused: ") + db.lastError());
        out(key);
        return 0;
    });
}

int notify_tool_t::recipientsList() {
    return withDatabase([&](database_t& db) {
        auto const emails = db.getPersistent()->getDbs()->getNotify()->getEmails();
        for (auto it = emails.cbegin(); it != emails.cend(); ++it)
            if (it.value()) outFields({it.key(), it.value()->getAddress(), it.value()->getDescription()});
        return 0;
    });
}

int notify_tool_t::recipientsRemove() {
    return withDatabase([&](database_t& db) {
        if (!db.removeEmail(operands_.at(0))) return bad(QStringLiteral("no recipient has the key \"%1\"").arg(operands_.at(0)));
        out(QStringLiteral("removed ") + operands_.at(0));
        return 0;
    });
}

// --- brand and installation ----------------------------------------------------

int notify_tool_t::brandSet() {
    QString const text = operands_.at(0);
    if (!type_brand_t::isKnown(text)) return bad(QStringLiteral("unknown brand \"%1\" (PALUX, VARNEK or SOLK)").arg(text));
    return withDatabase([&](database_t& db) {
        type_brand_t const brand = type_brand_t::getType(text);
        if (!db.setBrand(brand)) return bad(QStringLiteral("brand refused: ") + db.lastError());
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
    if (!args_.has(QStringLiteral("--description")))
        return bad(QStringLiteral("usage: smtp-notify installation set --description TEXT"));
    QString const description = args_.value(QStringLiteral("--description"));
    if (hasControl(description)) return bad(QStringLiteral("--description must not contain control characters"));
    return withDatabase([&](database_t& db) {
        if (!db.setInstallationDescription(description)) return bad(QStringLiteral("refused: ") + db.lastError());
        out(QStringLiteral("installation description stored"));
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
    if (!args_.has(QStringLiteral("--type")) || !args_.has(QStringLiteral("--serial")))
        return bad(QStringLiteral("usage: smtp-notify devices add KEY --type TYPE --serial SERIAL"));
    if (key.trimmed().isEmpty() || type.trimmed().isEmpty())
        return bad(QStringLiteral("the key and the type must not be empty"));
    if (hasControl(key) || hasControl(type) || hasControl(serial))
        return bad(QStringLiteral("key, type and serial must not contain control characters"));
    return withDatabase([&](database_t& db) {
        if (!db.setMqttDevice(key, type, serial)) return bad(QStringLiteral("device refused: ") + db.lastError());
        out(QStringLiteral("device stored: ") + key);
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
        if (!db.getRealtime()->getDbs()->getInstallation()->getMqttDevices().contains(key))
            return bad(QStringLiteral("no device has the key \"%1\"").arg(key));
        if (!db.removeMqttDevice(key)) return bad(QStringLiteral("refused: ") + db.lastError());
        out(QStringLiteral("removed ") + key);
        return 0;
    });
}

// --- engine commands -------------------------------------------------------------

int notify_tool_t::send() {
    if (!args_.has(QStringLiteral("--subject")) || !args_.has(QStringLiteral("--text")))
        return bad(QStringLiteral("usage: smtp-notify send --subject S --text T"));
    QString reason;
    if (!outbox_commands_t::applySchedule(args_, &reason)) return bad(reason);
    bool isDefault = false;
    QString const path = databasePath(&isDefault);
    if (isDefault) QDir().mkpath(QFileInfo(path).path());
    notify_host_t host;
    if (!host.start(path, &reason)) return bad(QStringLiteral("cannot open the database %1: %2").arg(path, reason));
    warnLooseDatabase(path);
    QEventLoop loop;
    int status = 1;
    host.send(args_.value(QStringLiteral("--subject")), args_.value(QStringLiteral("--text")),
              [&](notify_host_t::outcome_t const& o) {
                  if (o.error == -1) {
                      err(o.message == QLatin1String("no recipients stored")
                              ? QStringLiteral("no recipients stored; add one with: smtp-notify recipients add ADDRESS")
                              : o.message);
                      status = 1;
                  } else if (o.state == QLatin1String("pending") || o.state == QLatin1String("held")) {
                      // Kept: it (or a recipient) waits for a retry or for new settings.
                      out(QStringLiteral("queued %1: %2").arg(o.outboxId).arg(o.reason));
                      status = outbox_commands_t::queuedStatus;
                  } else if (!o.state.isEmpty() && o.state != QLatin1String("delivered")) {
                      err(QStringLiteral("not sent [%1 %2] %3").arg(o.error).arg(errorName(o.error), o.message));
                      status = 1;
                  } else if (o.ok || o.state == QLatin1String("delivered")) {
                      if (o.error != 0) err(QStringLiteral("accepted with a warning [%1] %2").arg(o.error).arg(o.message));
                      out(QStringLiteral("sent"));
                      status = 0;
                  } else {
                      err(QStringLiteral("not sent [%1 %2] %3").arg(o.error).arg(errorName(o.error), o.message));
                      status = 1;
                  }
                  loop.quit();
              });
    loop.exec();
    return status;
}

int notify_tool_t::test() {
    bool isDefault = false;
    QString const path = databasePath(&isDefault);
    if (isDefault) QDir().mkpath(QFileInfo(path).path());
    // Check the overrides before anything runs.
    int status = 0;
    ps_smtp_notify_t settings;
    {
        auto db = openDatabase(&status);
        if (!db) return status;
        settings = *db->getPersistent()->getDbs()->getNotify()->getSMTP();
    }
    QString reason;
    bool passwordGiven = false;
    if (!mergeServerOptions(args_, &settings, &reason, &passwordGiven)) return bad(reason);

    notify_host_t host;
    if (!host.start(path, &reason)) return bad(QStringLiteral("cannot open the database %1: %2").arg(path, reason));
    warnLooseDatabase(path);
    QEventLoop loop;
    status = 1;
    host.test(settings, [&](int code, QString const& message) {
        if (code == 0) {
            out(QStringLiteral("SMTP test: 0 NoError"));
            status = 0;
        } else {
            out(QStringLiteral("SMTP test: %1 %2").arg(code).arg(errorName(code)));
            if (!message.isEmpty()) err(message);
            status = 1;
        }
        loop.quit();
    });
    loop.exec();
    return status;
}

int notify_tool_t::serve() {
    QString reason;
    if (!outbox_commands_t::applySchedule(args_, &reason)) return bad(reason);
    bool isDefault = false;
    QString const path = databasePath(&isDefault);
    if (isDefault) QDir().mkpath(QFileInfo(path).path());
    notify_host_t host;
    serve_session_t session(&host);
    // Signals first: a SIGTERM while the database opens ends the session
    // cleanly instead of killing the process.
    if (!session.start()) {
        err(QStringLiteral("cannot install the signal handlers"));
        return 1;
    }
    if (!host.start(path, &reason)) return bad(QStringLiteral("cannot open the database %1: %2").arg(path, reason));
    warnLooseDatabase(path);
    utility::logs::classlogs::getInstance()->log_asynch(QStringLiteral("serving requests from standard input"),
                                                        utility::logs::Info, QStringLiteral("serve"), __FILE__,
                                                        __LINE__);
    QEventLoop loop;
    QObject::connect(&session, &serve_session_t::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    loop.exec();
    return 0;
}

// --- the outbox -------------------------------------------------------------------

int notify_tool_t::outboxList() {
    bool isDefault = false;
    return outbox_commands_t::list(smtp_outbox_t::fileFor(databasePath(&isDefault)), args_);
}

int notify_tool_t::outboxDrop() {
    bool isDefault = false;
    return outbox_commands_t::drop(smtp_outbox_t::fileFor(databasePath(&isDefault)), operands_,
                                   args_.has(QStringLiteral("--all")));
}

int notify_tool_t::outboxFlush() {
    QString reason;
    if (!outbox_commands_t::applySchedule(args_, &reason)) return bad(reason);
    bool isDefault = false;
    QString const path = databasePath(&isDefault);
    if (isDefault) QDir().mkpath(QFileInfo(path).path());
    // The engine's client sends what is flushed.
    notify_host_t host;
    if (!host.start(path, &reason)) return bad(QStringLiteral("cannot open the database %1: %2").arg(path, reason));
    return outbox_commands_t::flush(smtp_outbox_t::fileFor(path));
}

int notify_tool_t::preview() {
    if (!args_.has(QStringLiteral("--subject")) || !args_.has(QStringLiteral("--text")))
        return bad(QStringLiteral("usage: smtp-notify preview --subject S --text T [--brand B] [--html FILE] [--png FILE]"));
    std::unique_ptr<database_t> db;
    if (args_.has(QStringLiteral("--brand"))) {
        QString const text = args_.value(QStringLiteral("--brand"));
        if (!type_brand_t::isKnown(text))
            return bad(QStringLiteral("unknown brand \"%1\" (PALUX, VARNEK or SOLK)").arg(text));
        // For this process only; the stored brand stays as it is.
        database::persistent::ps_default_t::getInstance()->setBrand(type_brand_t::getType(text));
    } else {
        int status = 0;
        db = openDatabase(&status);  // the stored brand becomes the process's
        if (!db) return status;
    }
    QString chromium;
    if (args_.has(QStringLiteral("--png"))) {
        chromium = chromium_renderer_t::find(args_.value(QStringLiteral("--chromium")));
        if (chromium.isEmpty())
            return bad(args_.has(QStringLiteral("--chromium"))
                           ? QStringLiteral("--chromium %1: not an executable").arg(args_.value(QStringLiteral("--chromium")))
                           : QStringLiteral("no chromium on PATH; give one with --chromium PATH"));
    }
    smtp_engine::template_snmp_email_t const composer;
    QString const body = composer.getMessage(args_.value(QStringLiteral("--subject")), args_.value(QStringLiteral("--text")));

    QTemporaryDir scratch;
    QString htmlFile = args_.value(QStringLiteral("--html"));
    if (htmlFile.isEmpty() && args_.has(QStringLiteral("--png"))) htmlFile = scratch.filePath(QStringLiteral("body.html"));
    if (htmlFile.isEmpty()) {
        std::fputs(body.toUtf8().constData(), stdout);
        if (!body.endsWith(QLatin1Char('\n'))) std::fputc('\n', stdout);
        return 0;
    }
    QSaveFile file(htmlFile);
    if (!file.open(QIODevice::WriteOnly) || file.write(body.toUtf8()) < 0 || !file.commit()) {
        err(QStringLiteral("cannot write %1").arg(htmlFile));
        return 1;
    }
    if (args_.has(QStringLiteral("--png"))) {
        QString error;
        if (!chromium_renderer_t::render(chromium, htmlFile, args_.value(QStringLiteral("--png")), &error)) {
            err(error);
            return 1;
        }
        out(QFileInfo(args_.value(QStringLiteral("--png"))).absoluteFilePath());
    }
    if (args_.has(QStringLiteral("--html"))) out(QFileInfo(htmlFile).absoluteFilePath());
    return 0;
}

int notify_tool_t::configRead() {
    auto* logs = utility::logs::classlogs::getInstance();
    std::mutex linesMutex;
    QStringList banner;
    QStringList failures;
    int const observer = logs->addObserver([&](utility::logs::record_t const& r) {
        std::lock_guard<std::mutex> lock(linesMutex);
        if (r.function == QLatin1String("print"))
            banner << r.message;
        else if (r.level == 0)
            failures << r.message;
    });
    bool const ok = utility::http_read_config_server_t::getInstance()->read_configuration();
    utility::tavrin_option_t::print();
    logs->removeObserver(observer);
    for (QString const& line : failures) err(line);
    for (QString const& line : banner) out(line);
    return ok ? 0 : 1;
}

// --- oauth ----------------------------------------------------------------------

int notify_tool_t::oauthLogin() { return oauth_commands_t(args_, [this](int* s) { return openDatabase(s); }).login(); }
int notify_tool_t::oauthShow() { return oauth_commands_t(args_, [this](int* s) { return openDatabase(s); }).show(); }
int notify_tool_t::oauthRefresh() { return oauth_commands_t(args_, [this](int* s) { return openDatabase(s); }).refresh(); }
int notify_tool_t::oauthLogout() { return oauth_commands_t(args_, [this](int* s) { return openDatabase(s); }).logout(); }
