/*
 * Builds each error text from a fixed English pattern and the values that belong in it. Most
 * functions fill a single pattern for a refusal found before or during the login. failed() is the
 * larger one: it picks the description, decides whether the server's address belongs in the text,
 * and adds what the server said. It expects the refused recipients already formatted by
 * refusedRecipient().
 */
#include "smtp_error_text_t.h"

#include "smtp_error_t.h"

using E = smtp_error_t;

namespace {

// Quotes already inside the value are not escaped.
QString quoted(QString const& s) { return QLatin1Char('"') + s + QLatin1Char('"'); }

}  // namespace

QString smtp_error_text_t::unknownConnectionType(QString const& given) {
    return QStringLiteral("unknown connection type %1 (expected TCP, STARTTLS or SSL)").arg(quoted(given));
}

QString smtp_error_text_t::unknownAuthMethod(QString const& given) {
    return QStringLiteral("unknown authentication method %1 (expected AUTO, PLAIN, LOGIN, CRAM-MD5, XOAUTH2 or NONE)")
        .arg(quoted(given));
}

QString smtp_error_text_t::invalidHost(QString const& host) {
    return QStringLiteral("invalid server host name %1").arg(quoted(host));
}

QString smtp_error_text_t::invalidPort(int port) { return QStringLiteral("invalid server port %1").arg(port); }

QString smtp_error_text_t::invalidClientName(QString const& name) {
    return QStringLiteral("invalid client name for EHLO %1").arg(quoted(name));
}

QString smtp_error_text_t::authNeedsUser(QString const& method) {
    return QStringLiteral("authentication method %1 needs a user name").arg(method);
}

QString smtp_error_text_t::plaintextRefused(QString const& host) {
    return QStringLiteral("refusing to send the password to %1 without TLS: use STARTTLS or SSL").arg(host);
}

QString smtp_error_text_t::noSender() {
    return QStringLiteral("the message has no sender address and the user name is not an e-mail address");
}

QString smtp_error_text_t::invalidSender(QString const& address) {
    return QStringLiteral("invalid sender address %1").arg(quoted(address));
}

QString smtp_error_text_t::invalidRecipient(QString const& address) {
    return QStringLiteral("invalid recipient address %1").arg(quoted(address));
}

QString smtp_error_text_t::noRecipients() { return QStringLiteral("the message has no recipients"); }

QString smtp_error_text_t::noAuthOffered() { return QStringLiteral("the server offered no authentication"); }

QString smtp_error_text_t::authMechanismUnavailable(QString const& method, QStringList const& offered) {
    // The two-value arg() replaces both markers in one pass, so a "%2" inside the method name
    // stays as it is. The offered names are joined by blanks, as in "(offers PLAIN LOGIN)".
    return QStringLiteral("the server does not offer authentication method %1 (offers %2)")
        .arg(method, offered.join(QLatin1Char(' ')));
}

QString smtp_error_text_t::refusedRecipient(QString const& address, QString const& reply) {
    return QStringLiteral("%1 (%2)").arg(address, reply);
}

// Works in three steps: the description, the early return for texts that stand alone, then the
// address, stage and reply. A PermanentFailure at MAIL FROM with the reply "no" reads: permanent
// failure at mail.example.org:25 (TCP, stage MAIL FROM): server replied "no".
QString smtp_error_text_t::failed(place_t const& place, failure_t const& f, QStringList const& refused) {
    QString what = f.what;
    // The login texts replace the given description, because only here is the user name known.
    if (f.value == E::LoginDenied)
        what = QStringLiteral("login denied for user %1").arg(quoted(place.user));
    else if (f.value == E::TemporaryFailure && f.stage == smtp_stage_t::auth && f.code > 0)
        what = QStringLiteral("temporary failure of the login for user %1").arg(quoted(place.user));
    else if (f.stage == smtp_stage_t::rcpt && (f.value == E::AllRecipientsRejected || f.value == E::TemporaryFailure))
        what += QStringLiteral(": ") + refused.join(QStringLiteral(", "));
    // Failures before a server could answer, and those of the token
    // endpoint or the CA file, are their own text.
    bool const bare = f.stage == smtp_stage_t::none || (f.stage == smtp_stage_t::connect && f.value != E::Timeout) ||
                      f.value == E::CaFileMissing || f.value == E::OAuthLoginRequired || f.value == E::OAuthTokenFailed;
    // A timeout while connecting is not bare: it goes on to get the address and ": no reply from
    // the server".
    if (bare) return what;
    QString said;
    // The auth stage must be tested before the general case, which would quote the reply text. In
    // that general case an empty reply falls back on the code, giving "550" in quotes.
    if (f.code > 0 && f.stage == smtp_stage_t::auth)
        said = QStringLiteral(": server replied %1").arg(f.code);  // never the text
    else if (f.code > 0)
        said = QStringLiteral(": server replied %1").arg(quoted(f.reply.isEmpty() ? QString::number(f.code) : f.reply));
    else if (f.value == E::Timeout || f.value == E::ConnectionDropped)
        said = QStringLiteral(": no reply from the server");
    // An IPv6 address has colons of its own; the brackets keep the port apart, so 2001:db8::1 and
    // port 25 give [2001:db8::1]:25.
    QString const host =
        place.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + place.host + QLatin1Char(']') : place.host;
    QString const where = host + QLatin1Char(':') + QString::number(place.port);
    // All five values go in with one arg() call; chained calls could take a "%1" inside a server's
    // reply for a marker.
    return QStringLiteral("%1 at %2 (%3, stage %4)%5").arg(what, where, place.connection, smtpStageName(f.stage), said);
}

QString smtp_error_text_t::someRefused(QStringList const& refused, int recipients) {
    // The list goes in last, so percent signs in the replies it quotes are not replaced by a later
    // arg().
    return QStringLiteral("sent, but the server refused %1 of %2 recipients: %3")
        .arg(refused.size())
        .arg(recipients)
        .arg(refused.join(QStringLiteral(", ")));
}
