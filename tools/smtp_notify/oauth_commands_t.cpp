#include "oauth_commands_t.h"

#include "stdin_reader_t.h"
#include "tool_output_t.h"

#include "database_t.h"
#include "oauth_device_login_t.h"
#include "oauth_provider_t.h"
#include "oauth_token_source_t.h"
#include "ps_oauth_notify_t.h"
#include "ps_smtp_notify_t.h"
#include "smtp_client_t.h"
#include "type_smtp_auth_type_t.h"

#include <QDateTime>
#include <QUrl>

#include <unistd.h>

using database::database_t;
using database::persistent::objects::ps_oauth_notify_t;
using database::persistent::objects::ps_smtp_notify_t;

namespace {

// The CA file of https token endpoints when LIBSMTP_CA_FILE is not set, as the engine's.
const QString kCaFile = QStringLiteral("/etc/ssl/certs/ca-certificates.crt");

// Escaped as all of the tool's output (output_escape_t).
auto& out = tool_output_t::out;
auto& err = tool_output_t::err;
auto& hasControl = tool_output_t::hasControl;
auto& errorName = tool_output_t::errorName;

// "2026-12-24T08:00:00Z (in 59 min)" or "2026-12-24T07:00:00Z (expired)".
QString expiry(qint64 when) {
    qint64 const left = when - QDateTime::currentSecsSinceEpoch();
    QString const at = QDateTime::fromSecsSinceEpoch(when, Qt::UTC).toString(Qt::ISODate);
    if (left <= 0) return at + QStringLiteral(" (expired)");
    return left < 120 ? QStringLiteral("%1 (in %2 s)").arg(at).arg(left)
                      : QStringLiteral("%1 (in %2 min)").arg(at).arg(left / 60);
}

// One secret from standard input, read as every secret of the tool is
// (stdin_reader_t: at most 16 KiB of UTF-8 without NUL, one trailing CRLF or
// LF removed), and neither empty nor holding another control character.
// False with the reason (which never quotes the input).
bool readSecret(QString* secret, QString* reason) {
    stdin_reader_t::secret_status_t const read = stdin_reader_t::readSecret(STDIN_FILENO, secret);
    if (read != stdin_reader_t::SecretOk) {
        *reason = stdin_reader_t::secretError(read, QStringLiteral("the client secret on standard input"));
        return false;
    }
    // A successful read can still give an empty string, for instance when the input was a lone LF
    // that the reader removed. The rejected text is cleared so that the caller never holds a
    // secret that failed the check.
    if (secret->isEmpty() || hasControl(*secret)) {
        secret->clear();
        *reason = QStringLiteral("the client secret on standard input is empty or holds control characters");
        return false;
    }
    return true;
}

// A preset's URL with the origin of SMTP_NOTIFY_OAUTH_ORIGIN, when set.
QString withOrigin(QString const& url) {
    QString const origin = qEnvironmentVariable("SMTP_NOTIFY_OAUTH_ORIGIN");
    if (origin.isEmpty()) return url;
    QUrl const o(origin);
    QUrl u(url);
    u.setScheme(o.scheme());
    u.setHost(o.host());
    u.setPort(o.port());
    return u.toString();
}

}  // namespace

// Only a reference to the arguments is kept, so the cli_args_t must outlive this object; the
// callback is owned.
oauth_commands_t::oauth_commands_t(cli_args_t const& args, open_t openDatabase)
    : args_(args), openDatabase_(std::move(openDatabase)) {}

// Gives the status for bad usage or input, so a caller can report and leave in one return
// statement.
int oauth_commands_t::bad(QString const& message) const {
    err(message);
    return 2;
}

QStringList oauth_commands_t::loginOptions() {
    return {QStringLiteral("--provider"), QStringLiteral("--client-id"), QStringLiteral("--client-secret-stdin"),
        QStringLiteral("--tenant"), QStringLiteral("--token-url"), QStringLiteral("--device-url"),
        QStringLiteral("--scope"), QStringLiteral("--user")};
}

QString oauth_commands_t::loginSynopsis() {
    return QStringLiteral("oauth login --provider microsoft|google|custom --client-id ID [--client-secret-stdin] "
                          "[--tenant T] [--token-url URL --device-url URL --scope S] [--user ADDRESS]");
}

QString oauth_commands_t::loginHelp() {
    return QStringLiteral("Logs the SMTP account in with OAuth 2.0 (device authorization grant, RFC 8628): prints\n"
                          "a web address and a code to enter there from any phone or computer, waits until the\n"
                          "sign-in is done, then stores the refresh token and sets the authentication to XOAUTH2.\n"
                          "Notifications then refresh the access token by themselves.\n"
                          "  --provider NAME        microsoft: smtp.office365.com:587 STARTTLS, scope\n"
                          "                         \"https://outlook.office.com/SMTP.Send offline_access\";\n"
                          "                         google: smtp.gmail.com:587 STARTTLS, scope\n"
                          "                         \"https://mail.google.com/\"; custom: give --token-url and\n"
                          "                         --device-url (the server settings stay as stored)\n"
                          "  --client-id ID         the application (client) id of the registration\n"
                          "  --client-secret-stdin  read the client secret from standard input (one trailing\n"
                          "                         CRLF or LF removed; at most 16 KiB of UTF-8, no control\n"
                          "                         character); needed by google\n"
                          "  --tenant T             microsoft: the directory (tenant) id or domain\n"
                          "                         (default organizations)\n"
                          "  --token-url URL        token endpoint (https, or http to a loopback host)\n"
                          "  --device-url URL       device authorization endpoint (same rule)\n"
                          "  --scope S              scopes, space separated (replaces the preset's)\n"
                          "  --user ADDRESS         the mailbox that sends (default: the stored user name)\n"
                          "SMTP_NOTIFY_OAUTH_ORIGIN=scheme://host[:port] replaces the origin of the presets'\n"
                          "endpoints (a test server; the https-or-loopback rule still applies).\n"
                          "Exit 0 when logged in; 1 when the sign-in was refused, expired or failed.\n");
}

int oauth_commands_t::login() {
    QString const provider = args_.value(QStringLiteral("--provider"));
    QString const clientId = args_.value(QStringLiteral("--client-id"));
    if (provider.isEmpty() || clientId.isEmpty()) return bad(QStringLiteral("usage: smtp-notify ") + loginSynopsis());
    if (hasControl(clientId) || clientId.trimmed() != clientId)
        return bad(QStringLiteral("--client-id must not contain spaces at its ends or control characters"));

    oauth_provider_t preset;
    bool const custom = provider == QLatin1String("custom");
    if (!custom) {
        if (!oauth_provider_t::names().contains(provider))
            return bad(QStringLiteral("unknown provider \"%1\" (microsoft, google or custom)").arg(provider));
        if (args_.has(QStringLiteral("--tenant")) && provider != QLatin1String("microsoft"))
            return bad(QStringLiteral("--tenant applies to the microsoft provider only"));
        if (!oauth_provider_t::preset(provider, args_.value(QStringLiteral("--tenant")), &preset))
            return bad(QStringLiteral("--tenant \"%1\" is not a directory id or domain")
                           .arg(args_.value(QStringLiteral("--tenant"))));
        preset.tokenUrl = withOrigin(preset.tokenUrl);
        preset.deviceUrl = withOrigin(preset.deviceUrl);
    } else {
        if (args_.has(QStringLiteral("--tenant")))
            return bad(QStringLiteral("--tenant applies to the microsoft provider only"));
        if (!args_.has(QStringLiteral("--token-url")) || !args_.has(QStringLiteral("--device-url")))
            return bad(QStringLiteral("the custom provider needs --token-url and --device-url"));
    }
    oauth_device_login_t::client_t client;
    client.clientId = clientId;
    client.tokenUrl =
        args_.has(QStringLiteral("--token-url")) ? args_.value(QStringLiteral("--token-url")) : preset.tokenUrl;
    client.deviceUrl =
        args_.has(QStringLiteral("--device-url")) ? args_.value(QStringLiteral("--device-url")) : preset.deviceUrl;
    client.scope = args_.has(QStringLiteral("--scope")) ? args_.value(QStringLiteral("--scope")) : preset.scope;
    for (QString const* url : {&client.tokenUrl, &client.deviceUrl})
        if (!ps_oauth_notify_t::isAllowedEndpoint(*url))
            return bad(QStringLiteral("\"%1\" is neither an https URL nor an http URL of a loopback host").arg(*url));
    if (hasControl(client.scope)) return bad(QStringLiteral("--scope must not contain control characters"));
    if (args_.has(QStringLiteral("--user")) && !smtp_client_t::isValidAddress(args_.value(QStringLiteral("--user"))))
        return bad(QStringLiteral("--user \"%1\" is not a plain e-mail address (like name@example.org)")
                       .arg(args_.value(QStringLiteral("--user"))));
    if (args_.has(QStringLiteral("--client-secret-stdin"))) {
        QString reason;
        if (!readSecret(&client.clientSecret, &reason)) return bad(reason);
    }

    int status = 0;
    auto db = openDatabase_(&status);
    if (!db) return status;
    ps_smtp_notify_t const stored(*db->getPersistent()->getDbs()->getNotify()->getSMTP());
    ps_smtp_notify_t settings(stored);
    if (args_.has(QStringLiteral("--user"))) settings.setUsername(args_.value(QStringLiteral("--user")));
    if (settings.getUsername().isEmpty())
        return bad(QStringLiteral("XOAUTH2 needs the mailbox as user name: give --user ADDRESS"));
    if (!custom) {
        settings.setServer(preset.server);
        settings.setPort(preset.port);
        settings.setConnType(preset.connection);
    }
    settings.setAuthType(database::definition::smtp::type_smtp_auth_type_t::XOAUTH2.ToString());
    // A stored password goes only to the server and account it was given for.
    if (settings.getServer() != stored.getServer() || settings.getUsername() != stored.getUsername())
        settings.setPassword(QString());

    oauth_device_login_t device(client, kCaFile);
    oauth_device_login_t::authorization_t a;
    QString message;
    if (!device.start(&a, &message)) {
        err(QStringLiteral("the sign-in could not start: ") + message);
        return 1;
    }
    out(QStringLiteral("To sign in, open %1 and enter the code %2").arg(a.verificationUri, a.userCode));
    if (!a.verificationUriComplete.isEmpty()) out(QStringLiteral("(or open %1)").arg(a.verificationUriComplete));
    out(QStringLiteral("Waiting for the sign-in (the code expires in %1 min) ...").arg((a.expiresIn + 59) / 60));

    ps_oauth_notify_t login;
    switch (device.poll(&login, &message)) {
    case oauth_device_login_t::Granted: break;
    case oauth_device_login_t::AccessDenied: err(QStringLiteral("the sign-in was refused: ") + message); return 1;
    case oauth_device_login_t::Expired:
        err(QStringLiteral("the code expired before the sign-in was completed (%1); run oauth login again")
                .arg(message));
        return 1;
    case oauth_device_login_t::Failed: err(QStringLiteral("the sign-in failed: ") + message); return 1;
    }
    login.provider = provider;
    if (!db->storeSMTP(settings, login)) {
        err(QStringLiteral("signed in, but the login could not be stored: ") + db->lastError());
        return 1;
    }
    out(QStringLiteral("logged in: XOAUTH2 as %1 at %2:%3 (%4); access token valid until %5")
            .arg(settings.getUsername(), settings.getServer())
            .arg(settings.getPort())
            .arg(settings.getConnType(), expiry(login.accessExpires)));
    return 0;
}

int oauth_commands_t::show() {
    int status = 0;
    auto db = openDatabase_(&status);
    if (!db) return status;
    ps_oauth_notify_t const o = db->getOAuth();
    if (!o.isLoggedIn()) {
        out(QStringLiteral("not logged in (see smtp-notify oauth login --help)"));
        return 0;
    }
    auto masked = [](QString const& secret) {
        return secret.isEmpty() ? QStringLiteral("(none)") : QStringLiteral("********");
    };
    out(QStringLiteral("provider: ") + o.provider);
    out(QStringLiteral("token URL: ") + o.tokenUrl);
    out(QStringLiteral("client id: ") + o.clientId);
    out(QStringLiteral("client secret: ") + masked(o.clientSecret));
    out(QStringLiteral("scope: ") + o.scope);
    out(QStringLiteral("refresh token: ") + masked(o.refreshToken));
    out(QStringLiteral("access token: ") +
        (o.accessToken.isEmpty() ? QStringLiteral("(none)")
                                 : QStringLiteral("******** valid until ") + expiry(o.accessExpires)));
    return 0;
}

int oauth_commands_t::refresh() {
    int status = 0;
    auto db = openDatabase_(&status);
    if (!db) return status;
    if (!db->getOAuth().isLoggedIn()) {
        err(QStringLiteral("not logged in; log in with: smtp-notify oauth login"));
        return 1;
    }
    oauth_token_source_t source(db->path(), kCaFile);
    qint64 expires = 0;
    smtp_token_source_t::token_t const t = source.refreshNow(&expires);
    if (!t.ok) {
        err(QStringLiteral("refresh failed [%1 %2] %3").arg(t.errorValue).arg(errorName(t.errorValue), t.message));
        if (t.errorValue == smtp_client_t::OAuthLoginRequired)
            err(QStringLiteral("someone must log in again: smtp-notify oauth login"));
        return 1;
    }
    out(QStringLiteral("access token refreshed, valid until ") + expiry(expires));
    return 0;
}

int oauth_commands_t::logout() {
    int status = 0;
    auto db = openDatabase_(&status);
    if (!db) return status;
    bool const was = db->getOAuth().isLoggedIn();
    if (!db->clearOAuth()) {
        err(QStringLiteral("logout failed: ") + db->lastError());
        return 1;
    }
    out(was ? QStringLiteral("logged out: the OAuth tokens are removed") : QStringLiteral("not logged in"));
    if (db->getPersistent()->getDbs()->getNotify()->getSMTP()->getAuthType() ==
        database::definition::smtp::type_smtp_auth_type_t::XOAUTH2.ToString())
        err(QStringLiteral("the authentication stays XOAUTH2, now with the password as the token; log in again or "
                           "change it with settings set --auth"));
    return 0;
}
