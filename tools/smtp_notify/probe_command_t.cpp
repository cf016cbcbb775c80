#include "probe_command_t.h"

#include "tool_output_t.h"

#include "database_t.h"
#include "email_message_t.h"
#include "oauth_token_source_t.h"
#include "smtp_client_t.h"
#include "smtp_probe_t.h"
#include "template_snmp_email_t.h"
#include "type_smtp_auth_type_t.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using database::database_t;
using database::persistent::objects::ps_smtp_notify_t;

namespace {

// The CA file the engine's client is given (LIBSMTP_CA_FILE, set by
// --ca-file, comes first; then the system CA folder when it is missing).
const QString kCaFile = QStringLiteral("/etc/ssl/certs/ca-certificates.crt");

smtp_probe_t::settings_t probeSettings(database_t& db, ps_smtp_notify_t const& p) {
    smtp_probe_t::settings_t s;
    s.host = p.getServer();
    s.port = p.getPort();
    s.connectionType = p.getConnType();
    s.authMethod = p.getAuthType();
    s.user = p.getUsername();
    s.password = p.getPassword();
    s.caFile = kCaFile;
    // XOAUTH2 without a token as the password: the stored OAuth login, as the engine does.
    if (p.getAuthType() == database::definition::smtp::type_smtp_auth_type_t::XOAUTH2.ToString() &&
        p.getPassword().isEmpty() && db.getOAuth().isLoggedIn())
        s.tokenSource = std::make_shared<oauth_token_source_t>(db.path(), kCaFile);
    return s;
}

QString yesNo(bool b) { return b ? QStringLiteral("yes") : QStringLiteral("no"); }

QString loginText(smtp_probe_t::report_t const& r) {
    if (!r.loginNeeded) return QStringLiteral("not attempted (no credentials)");
    if (r.authCode == 0) return QStringLiteral("not reached");
    return QStringLiteral("%1 %2 (%3)")
        .arg(r.mechanism, r.authCode / 100 == 2 ? QStringLiteral("accepted") : QStringLiteral("refused"))
        .arg(r.authCode);
}

QString loginOutcome(smtp_probe_t::report_t const& r) {
    if (!r.loginNeeded) return QStringLiteral("none");
    if (r.authCode == 0) return QStringLiteral("not_reached");
    return r.authCode / 100 == 2 ? QStringLiteral("accepted") : QStringLiteral("refused");
}

void printText(smtp_probe_t::report_t const& r) {
    auto& out = tool_output_t::out;
    out(QStringLiteral("address: ") + (r.address.isEmpty() ? QStringLiteral("(not connected)")
                                                           : QStringLiteral("%1 port %2").arg(r.address).arg(r.port)));
    if (r.greetingCode) out(QStringLiteral("greeting: %1 %2").arg(r.greetingCode).arg(r.greeting));
    if (!r.capabilities.isEmpty() || r.greetingCode) {
        out(QStringLiteral("capabilities: ") + r.capabilities.join(QStringLiteral(", ")));
        out(QStringLiteral("size: ") + (r.size < 0       ? QStringLiteral("not offered")
                                           : r.size == 0 ? QStringLiteral("no limit")
                                                         : QString::number(r.size)));
        out(QStringLiteral("pipelining: ") + yesNo(r.pipelining));
        out(QStringLiteral("8bitmime: ") + yesNo(r.eightBitMime));
        out(QStringLiteral("smtputf8: ") + yesNo(r.smtpUtf8));
        out(QStringLiteral("starttls: ") + yesNo(r.startTls));
        out(QStringLiteral("auth mechanisms: ") +
            (r.authMechanisms.isEmpty() ? QStringLiteral("(none)") : r.authMechanisms.join(QLatin1Char(' '))));
    }
    if (r.tlsSeen) {
        smtp_transcript_t::tls_t const& t = r.tls;
        out(QStringLiteral("tls: %1 %2%3")
                .arg(t.version, t.cipher, t.established ? QString() : QStringLiteral(" (handshake failed)")));
        if (t.certificateSeen) {
            out(QStringLiteral("certificate subject: ") + t.certificate.subject);
            out(QStringLiteral("certificate issuer: ") + t.certificate.issuer);
            out(QStringLiteral("certificate valid: %1 to %2").arg(t.certificate.notBefore, t.certificate.notAfter));
            out(QStringLiteral("certificate sha256: ") + t.certificate.sha256);
            out(QStringLiteral("certificate trusted: ") +
                (t.chainTrusted ? QStringLiteral("yes, by %1").arg(t.caSource)
                                : QStringLiteral("no (%1), by %2").arg(t.verifyError, t.caSource)));
            out(QStringLiteral("certificate name matches: ") + yesNo(t.nameMatches));
        }
    } else {
        out(QStringLiteral("tls: none"));
    }
    out(QStringLiteral("login: ") + loginText(r));
    if (r.ok)
        out(QStringLiteral("result: ok"));
    else
        out(QStringLiteral("result: failed at stage %1: %2 %3")
                .arg(r.stage)
                .arg(r.error)
                .arg(tool_output_t::errorName(r.error)));
}

QJsonObject json(smtp_probe_t::report_t const& r) {
    QJsonObject o{{QStringLiteral("ok"), r.ok}, {QStringLiteral("error"), r.error},
        {QStringLiteral("error_name"), tool_output_t::errorName(r.error)}, {QStringLiteral("stage"), r.stage},
        {QStringLiteral("message"), r.message},
        {QStringLiteral("address"), r.address.isEmpty() ? QJsonValue() : QJsonValue(r.address)},
        {QStringLiteral("port"), r.port}, {QStringLiteral("greeting_code"), r.greetingCode},
        {QStringLiteral("greeting"), r.greeting},
        {QStringLiteral("capabilities"), QJsonArray::fromStringList(r.capabilities)},
        {QStringLiteral("size"), r.size < 0 ? QJsonValue() : QJsonValue(double(r.size))},
        {QStringLiteral("pipelining"), r.pipelining}, {QStringLiteral("8bitmime"), r.eightBitMime},
        {QStringLiteral("smtputf8"), r.smtpUtf8}, {QStringLiteral("starttls"), r.startTls},
        {QStringLiteral("auth_mechanisms"), QJsonArray::fromStringList(r.authMechanisms)},
        {QStringLiteral("login"),
            QJsonObject{{QStringLiteral("needed"), r.loginNeeded}, {QStringLiteral("mechanism"), r.mechanism},
                {QStringLiteral("code"), r.authCode}, {QStringLiteral("outcome"), loginOutcome(r)}}}};
    if (r.tlsSeen) {
        smtp_transcript_t::tls_t const& t = r.tls;
        QJsonObject tls{{QStringLiteral("established"), t.established}, {QStringLiteral("version"), t.version},
            {QStringLiteral("cipher"), t.cipher}, {QStringLiteral("resumed"), t.resumed}};
        if (t.certificateSeen)
            tls.insert(QStringLiteral("certificate"),
                QJsonObject{{QStringLiteral("subject"), t.certificate.subject},
                    {QStringLiteral("issuer"), t.certificate.issuer},
                    {QStringLiteral("not_before"), t.certificate.notBefore},
                    {QStringLiteral("not_after"), t.certificate.notAfter},
                    {QStringLiteral("sha256"), t.certificate.sha256}, {QStringLiteral("trusted"), t.chainTrusted},
                    {QStringLiteral("verify_error"), t.verifyError}, {QStringLiteral("ca_source"), t.caSource},
                    {QStringLiteral("name_matches"), t.nameMatches}});
        o.insert(QStringLiteral("tls"), tls);
    } else {
        o.insert(QStringLiteral("tls"), QJsonValue());
    }
    return o;
}

}  // namespace

QStringList probe_command_t::probeOptions() { return {QStringLiteral("--json"), QStringLiteral("--debug")}; }

QString probe_command_t::probeSynopsis() {
    return QStringLiteral("probe [--server H] [--port P] [--user U] [--connection C] [--auth A] [--password-stdin]"
                          " [--json] [--debug]");
}

QString probe_command_t::probeHelp() {
    return QStringLiteral("Looks at the server without sending mail: connects with the stored settings (or these\n"
                          "overrides), does the TLS handshake and the login, and says goodbye with QUIT. Prints the\n"
                          "address, the greeting, the EHLO capabilities, the TLS version and cipher, the server's\n"
                          "certificate (subject, issuer, validity, SHA-256 fingerprint, trusted by which CA source),\n"
                          "the AUTH mechanism and the login's outcome; --json: the same as one object. Exit 0, or 1\n"
                          "naming the stage that failed and the error.\n"
                          "  --json               one JSON object instead of the lines\n") +
           debugHelp();
}

QStringList probe_command_t::testOptions() {
    return {QStringLiteral("--to"), QStringLiteral("--login-only"), QStringLiteral("--debug")};
}

QString probe_command_t::testHelp() {
    return QStringLiteral("  --to ADDRESS         send the test e-mail to this address only\n"
                          "  --login-only         only connect and log in (what probe checks), whatever is stored\n") +
           debugHelp();
}

QString probe_command_t::debugHelp() {
    return QStringLiteral("  --debug              the SMTP dialogue on standard error, time-stamped C:/S: lines;\n"
                          "                       AUTH hidden, secrets masked, the message data as its size\n");
}

int probe_command_t::probe(database_t& db, ps_smtp_notify_t const& settings, bool asJson) {
    smtp_probe_t::report_t const r = smtp_probe_t::run(probeSettings(db, settings), smtp_transcript_t::installed());
    if (asJson) {
        tool_output_t::outLine(QJsonDocument(json(r)).toJson(QJsonDocument::Compact));
    } else {
        printText(r);
        if (!r.ok && !r.message.isEmpty()) tool_output_t::err(r.message);
    }
    return r.ok ? 0 : 1;
}

int probe_command_t::loginOnly(database_t& db, ps_smtp_notify_t const& settings) {
    smtp_probe_t::report_t const r = smtp_probe_t::run(probeSettings(db, settings), smtp_transcript_t::installed());
    tool_output_t::out(QStringLiteral("SMTP test: %1 %2").arg(r.error).arg(tool_output_t::errorName(r.error)));
    if (!r.ok && !r.message.isEmpty()) tool_output_t::err(r.message);
    return r.ok ? 0 : 1;
}

int probe_command_t::testTo(database_t& db, ps_smtp_notify_t const& p, QString const& address) {
    smtp_probe_t::settings_t const s = probeSettings(db, p);
    smtp_client_t client(s.host, s.port, s.connectionType, QString());
    client.setCA(s.caFile);
    client.setUser(s.user);
    client.setPassword(s.password);
    client.setAuthMethod(s.authMethod);
    client.setSender(p.getSender());
    if (s.tokenSource) client.setTokenSource(s.tokenSource);
    // The engine's test e-mail (its subject names the installation).
    QString const testText = QStringLiteral("This is a test to send email from your server ");
    QString description = db.getRealtime()->getDbs()->getInstallation()->getDescription();
    if (description.isEmpty()) {
        auto const devices = db.getRealtime()->getDbs()->getInstallation()->getMqttDevices();
        for (auto it = devices.cbegin(); it != devices.cend(); ++it)
            if (it.value() && it.value()->getType() == QLatin1String("localbroker")) {
                description = it.value()->getSerial();
                break;
            }
    }
    email_message_t message(nullptr);
    message.setSubject(testText + description);
    message.setDestinationTO({email_address_t(address, QString())});
    smtp_engine::template_snmp_email_t const composer;
    message.setBody(composer.getMessage(testText, QStringLiteral("Test")));
    bool const ok = client.connect_login_send(message);
    int const value = client.getErrorValue();
    tool_output_t::out(QStringLiteral("SMTP test: %1 %2").arg(value).arg(tool_output_t::errorName(value)));
    if (value != 0 && !client.getErrorMessage().isEmpty()) tool_output_t::err(client.getErrorMessage());
    return ok ? 0 : 1;
}
