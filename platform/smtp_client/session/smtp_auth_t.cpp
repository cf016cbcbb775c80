/*
 * Picks an SMTP authentication mechanism and carries out its exchange over a channel. The
 * mechanism that choose() settles on goes to run(), which sends the AUTH line and then answers 334
 * replies until another code ends the loop. run() and wireForms() build the PLAIN and XOAUTH2
 * blobs with the same helpers, so the forms to mask match the bytes sent. Nothing is kept between
 * calls.
 */
#include "smtp_auth_t.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

using std::chrono::milliseconds;

namespace {

// The field before the first NUL, the authorization identity, stays empty. The NULs are built by
// length because a "\0" literal would append nothing. User a with secret b gives 00 61 00 62, sent
// as AGEAYg==.
QByteArray plainBlob(QByteArray const& user, QByteArray const& secret) {
    return (QByteArray(1, '\0') + user + QByteArray(1, '\0') + secret).toBase64();
}

// The XOAUTH2 initial client response: user, the bearer token, two ^A.
QByteArray xoauth2Blob(QByteArray const& user, QByteArray const& token) {
    // An octal escape ends after three digits, so the a of auth stays text; \x01auth would swallow
    // it.
    return ("user=" + user + "\001auth=Bearer " + token + "\001\001").toBase64();
}

constexpr int maxCommandLine = 512;

}  // namespace

smtp_auth_t::mechanism_t smtp_auth_t::choose(smtp_auth_method_t configured, QStringList const& offered) {
    auto has = [&](const char* m) { return offered.contains(QLatin1String(m), Qt::CaseInsensitive); };
    switch (configured) {
    case smtp_auth_method_t::plain: return has("PLAIN") ? mechanism_t::plain : mechanism_t::none;
    case smtp_auth_method_t::login: return has("LOGIN") ? mechanism_t::login : mechanism_t::none;
    case smtp_auth_method_t::cram_md5: return has("CRAM-MD5") ? mechanism_t::cram_md5 : mechanism_t::none;
    case smtp_auth_method_t::xoauth2: return has("XOAUTH2") ? mechanism_t::xoauth2 : mechanism_t::none;
    case smtp_auth_method_t::automatic:
        if (has("CRAM-MD5")) return mechanism_t::cram_md5;
        if (has("LOGIN")) return mechanism_t::login;
        if (has("PLAIN")) return mechanism_t::plain;
        break;
    case smtp_auth_method_t::none:
    case smtp_auth_method_t::invalid: break;
    }
    return mechanism_t::none;
}

QString smtp_auth_t::name(mechanism_t mechanism) {
    switch (mechanism) {
    case mechanism_t::plain: return QStringLiteral("PLAIN");
    case mechanism_t::login: return QStringLiteral("LOGIN");
    case mechanism_t::cram_md5: return QStringLiteral("CRAM-MD5");
    case mechanism_t::xoauth2: return QStringLiteral("XOAUTH2");
    case mechanism_t::none: break;
    }
    return QString();
}

QList<QByteArray> smtp_auth_t::wireForms(mechanism_t mechanism, QByteArray const& user, QByteArray const& secret) {
    switch (mechanism) {
    case mechanism_t::plain: return {plainBlob(user, secret)};
    case mechanism_t::login: return {secret.toBase64()};
    case mechanism_t::xoauth2: return {xoauth2Blob(user, secret)};
    // CRAM-MD5 sends only a digest keyed with the secret, so no line carries it.
    case mechanism_t::cram_md5:
    case mechanism_t::none: break;
    }
    return {};
}

QByteArray smtp_auth_t::cramMd5Response(QByteArray const& user, QByteArray const& secret, QByteArray const& challenge) {
    // Qt takes the message first and the key second; swapped, the digest would be wrong without
    // any error.
    QByteArray const digest = QMessageAuthenticationCode::hash(challenge, secret, QCryptographicHash::Md5).toHex();
    return (user + ' ' + digest).toBase64();
}

smtp_auth_t::result_t smtp_auth_t::run(smtp_channel_t& channel, mechanism_t mechanism, QByteArray const& user,
    QByteArray const& secret, milliseconds reply, smtp_channel_t::clock_t::time_point deadline) {
    result_t r;
    using status_t = smtp_channel_t::status_t;
    auto send = [&](QByteArray const& line) {
        status_t const s = channel.write(line + "\r\n", reply, deadline);
        if (s != status_t::ok) r.io = s;
        return s == status_t::ok;
    };
    auto next = [&](smtp_reply_t* out) {
        status_t const s = channel.read(out, std::min(deadline, smtp_channel_t::clock_t::now() + reply));
        if (s != status_t::ok) r.io = s;
        return s == status_t::ok;
    };

    QByteArray const verb = "AUTH " + name(mechanism).toLatin1();
    QByteArray initial;  // the initial response, when the mechanism has one
    if (mechanism == mechanism_t::plain) initial = plainBlob(user, secret);
    if (mechanism == mechanism_t::xoauth2) initial = xoauth2Blob(user, secret);
    // The 1 is the space, the 2 the CRLF. With "AUTH PLAIN" (10 octets) a 496-octet blob makes 509
    // and goes inline; the next base64 length, 500, makes 513 and has to wait for the 334.
    bool const inline_ = !initial.isEmpty() && verb.size() + 1 + initial.size() + 2 <= maxCommandLine;
    if (!send(inline_ ? verb + ' ' + initial : verb)) return r;

    // What to answer to each 334, in order.
    int step = 0;
    smtp_reply_t answer;
    for (;;) {
        if (!next(&answer)) return r;
        if (answer.code() != 334) break;
        // Five 334 replies are answered; the sixth gives up, with code still 0 and io still ok.
        if (step >= maxChallenges) {
            r.tooManyChallenges = true;
            return r;
        }
        QByteArray response;
        bool cancel = false;
        switch (mechanism) {
        case mechanism_t::plain:
            if (step == 0 && !inline_)
                response = initial;
            else
                cancel = true;
            break;
        case mechanism_t::login:
            if (step == 0)
                response = user.toBase64();
            else if (step == 1)
                response = secret.toBase64();
            else
                cancel = true;
            break;
        case mechanism_t::cram_md5: {
            // Decoding is strict: a damaged challenge comes out empty and is cancelled, not
            // answered with a digest of wrong bytes.
            QByteArray const challenge =
                QByteArray::fromBase64(answer.lines().value(0).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
            if (step == 0 && !challenge.isEmpty())
                response = cramMd5Response(user, secret, challenge);
            else
                cancel = true;
            break;
        }
        case mechanism_t::xoauth2: {
            // Without the initial response the first 334 asks for the blob.
            // A 334 after the blob is the server's error (a JSON text): an
            // empty line ends the exchange, and the server answers 535.
            int const blobSteps = inline_ ? 0 : 1;
            // Blob inline: step 0 sends the empty line, step 1 cancels. Blob not inline: step 0
            // sends it, step 1 the empty line, step 2 cancels.
            if (step < blobSteps)
                response = initial;
            else if (step > blobSteps)
                cancel = true;
            break;
        }
        case mechanism_t::none: cancel = true; break;
        }
        // The loop goes on after a cancel too: the reply to "*" has to be read, or the next
        // checked write on this channel would fail as early.
        ++step;
        // RFC 4954 4: "*" cancels the exchange.
        if (!send(cancel ? QByteArray("*") : response)) return r;
    }
    r.code = answer.code();
    r.ok = answer.kind() == 2;
    return r;
}
