/*
 * Hands out access tokens from the stored login and refreshes them over HTTP when needed.
 * accessToken() and refreshNow() both run impl_t::get(), which first commits tokens left over from
 * a failed write, then reads the login. If the cached token will not do, it takes the lease, reads
 * again, posts the refresh and stores the answer before giving the token out. The mutex is held
 * for the whole of get(), network time and waiting included, and guards the limits, the holder
 * text, lastGiven and pending.
 */
#include "oauth_token_source_t.h"

#include "oauth_endpoint_t.h"

#include "classlogs.h"
#include "oauth_store_t.h"
#include "smtp_error_t.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QUuid>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

using database::oauth_store_t;
using database::persistent::objects::ps_oauth_notify_t;

namespace {

// The lease outlasts the request's own time limit by this much, which leaves time to store the
// answer: with the defaults 20000 + 5000 = 25000 ms.
constexpr long kLeaseMarginMs = 5000;
constexpr int kLeasePollMs = 50;

void log(QString const& message, int level, unsigned line) {
    utility::logs::classlogs::getInstance()->log_asynch(
        message, utility::logs::LogLevel(level), QStringLiteral("accessToken"), __FILE__, line);
}

qint64 nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

// Refusals of the refresh token or of the client: no retry can help.
bool needsLogin(QString const& code) {
    return code == QLatin1String("invalid_grant") || code == QLatin1String("invalid_client") ||
           code == QLatin1String("unauthorized_client");
}

}  // namespace

struct oauth_token_source_t::impl_t {
    explicit impl_t(QString const& path) : store(path) {}

    // A refresh whose tokens could not be committed yet.
    struct pending_t {
        QString refreshTokenUsed;
        QString accessToken;
        qint64 expires = 0;
        QString newRefreshToken;
    };

    std::mutex mutex;
    oauth_store_t store;
    QString caFile;
    long connectMs = defaultConnectTimeoutMs;
    long totalMs = defaultTotalTimeoutMs;
    // Must stay above holder: members are initialised in the order they are declared, and holder
    // is built from this one.
    QString const unique = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString holder = oauth_store_t::holderText(defaultTotalTimeoutMs + kLeaseMarginMs, unique);
    QString lastGiven;  // the access token handed out last
    // Kept in memory because a server that rotates refresh tokens may already have retired the old
    // one; losing the new one would then mean a new login.
    std::optional<pending_t> pending;

    token_t fail(int value, QString const& message) {
        log(QStringLiteral("OAuth token refresh failed [%1] %2").arg(value).arg(message), 3, __LINE__);
        token_t t;
        t.errorValue = value;
        t.message = message;
        return t;
    }

    token_t give(QString const& access, qint64 accessExpires, qint64* expires) {
        lastGiven = access;
        if (expires) *expires = accessExpires;
        token_t t;
        t.ok = true;
        t.bearer = access;
        return t;
    }

    token_t get(bool force, bool always, qint64* expires) {
        using E = smtp_error_t;
        std::lock_guard<std::mutex> lock(mutex);
        QString err;
        // Once stored, these tokens are found by the read below. LoginChanged drops them without
        // an error, since the login now in the file takes their place.
        if (pending) {
            oauth_store_t::store_t const r = store.storeTokens(holder, pending->refreshTokenUsed, pending->accessToken,
                pending->expires, pending->newRefreshToken, &err);
            if (r == oauth_store_t::StoreFailed)
                return fail(E::TemporaryFailure,
                    QStringLiteral("the refreshed OAuth tokens still cannot be stored: %1").arg(err));
            pending.reset();
        }
        for (int attempt = 0;; ++attempt) {
            ps_oauth_notify_t s;
            if (!store.read(&s, &err))
                return fail(E::InternalError, QStringLiteral("cannot read the OAuth login: %1").arg(err));
            if (!s.isLoggedIn())
                return fail(E::OAuthLoginRequired, QStringLiteral("no OAuth login is stored; log in first"));
            // A token is handed out when it is valid long enough and is not
            // the one the server has just refused.
            auto acceptable = [&](ps_oauth_notify_t const& v) {
                // Example of a forced call: this source gave out T1, the server refused it, and
                // another process has stored T2 meanwhile. T2 differs from lastGiven and is used
                // without a request. With lastGiven empty nothing shows which token was refused,
                // so a refresh follows.
                return !always && !v.accessToken.isEmpty() &&
                       v.accessExpires - nowSeconds() >= minimumValiditySeconds &&
                       !(force && (lastGiven.isEmpty() || v.accessToken == lastGiven));
            };
            if (acceptable(s)) return give(s.accessToken, s.accessExpires, expires);

            long const leaseMs = totalMs + kLeaseMarginMs;
            QElapsedTimer waited;
            waited.start();
            for (;;) {
                oauth_store_t::lease_t const lease = store.takeLease(holder, leaseMs, &err);
                if (lease == oauth_store_t::LeaseTaken) break;
                if (lease == oauth_store_t::LeaseFailed) return fail(E::TemporaryFailure, err);
                // With the defaults this gives up after 26000 ms, one second past the length of a
                // lease.
                if (waited.elapsed() > leaseMs + 1000)
                    return fail(E::TemporaryFailure,
                        QStringLiteral("another process has been refreshing the OAuth token for more than %1 s")
                            .arg(waited.elapsed() / 1000));
                std::this_thread::sleep_for(std::chrono::milliseconds(kLeasePollMs));
            }
            // Another process may have refreshed while this one waited.
            if (!store.read(&s, &err)) {
                // Each return from here until the answer goes to the store gives the lease back
                // first; otherwise other sources would have to wait for it to run out.
                store.releaseLease(holder);
                return fail(E::InternalError, QStringLiteral("cannot read the OAuth login: %1").arg(err));
            }
            if (!s.isLoggedIn()) {
                store.releaseLease(holder);
                return fail(E::OAuthLoginRequired, QStringLiteral("no OAuth login is stored; log in first"));
            }
            if (acceptable(s)) {
                store.releaseLease(holder);
                return give(s.accessToken, s.accessExpires, expires);
            }

            // RFC 6749 section 6; the client authenticates with its secret in
            // the body (section 2.3.1) when it has one.
            oauth_endpoint_t const endpoint(s.tokenUrl, caFile, connectMs, totalMs);
            oauth_endpoint_t::fields_t fields = {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                {QStringLiteral("refresh_token"), s.refreshToken}, {QStringLiteral("client_id"), s.clientId}};
            if (!s.clientSecret.isEmpty()) fields.append({QStringLiteral("client_secret"), s.clientSecret});
            if (!s.scope.isEmpty()) fields.append({QStringLiteral("scope"), s.scope});
            // Taken before the request, so time spent on the network does not stretch the expiry:
            // asked at 1000 with expires_in 3600 gives 4600, and the cached token is then used up
            // to 4540.
            qint64 const asked = nowSeconds();
            oauth_reply_t const reply = endpoint.post(fields, {s.refreshToken, s.clientSecret, s.accessToken});
            oauth_tokens_t tokens;
            QString why;
            // tokens() runs only for Answered, so Answered inside this block means that tokens()
            // refused the body and why holds the reason.
            if (reply.kind != oauth_reply_t::Answered || !endpoint.tokens(reply.body, &tokens, &why)) {
                store.releaseLease(holder);
                switch (reply.kind) {
                case oauth_reply_t::Answered: return fail(E::OAuthTokenFailed, why);
                case oauth_reply_t::Temporary: return fail(E::TemporaryFailure, reply.message);
                case oauth_reply_t::CaMissing: return fail(E::CaFileMissing, reply.message);
                case oauth_reply_t::Refused:
                    if (needsLogin(reply.error))
                        return fail(
                            E::OAuthLoginRequired, reply.message + QStringLiteral("; someone must log in again"));
                    return fail(E::OAuthTokenFailed, reply.message);
                case oauth_reply_t::Unusable: break;
                }
                return fail(E::OAuthTokenFailed, reply.message);
            }
            qint64 const accessExpires = asked + tokens.expiresIn;
            // Empty both when the server sent no refresh token and when it sent the same one
            // again: nothing was rotated.
            QString const rotated = tokens.refreshToken == s.refreshToken ? QString() : tokens.refreshToken;
            switch (store.storeTokens(holder, s.refreshToken, tokens.accessToken, accessExpires, rotated, &err)) {
            case oauth_store_t::Stored:
                log(QStringLiteral("OAuth access token refreshed at %1, valid for %2 s%3")
                        .arg(endpoint.where())
                        .arg(tokens.expiresIn)
                        .arg(rotated.isEmpty() ? QString() : QStringLiteral("; the new refresh token is stored")),
                    4, __LINE__);
                // Given without the validity test: a token that lives 30 s is still handed out
                // once, and the next call refreshes again.
                return give(tokens.accessToken, accessExpires, expires);
            case oauth_store_t::LoginChanged:
                // A new login, or another refresh committed first: start again from what is stored.
                if (attempt == 0) continue;
                return fail(E::TemporaryFailure, QStringLiteral("the OAuth login changed during the refresh"));
            case oauth_store_t::StoreFailed:
                pending = pending_t{s.refreshToken, tokens.accessToken, accessExpires, rotated};
                store.releaseLease(holder);
                return fail(E::TemporaryFailure,
                    QStringLiteral("the refreshed OAuth tokens cannot be stored (kept for the next attempt): %1")
                        .arg(err));
            }
        }
    }
};

oauth_token_source_t::oauth_token_source_t(QString const& databasePath, QString const& caFile)
    : d(std::make_unique<impl_t>(databasePath)) {
    d->caFile = caFile;
}

oauth_token_source_t::~oauth_token_source_t() = default;

smtp_token_source_t::token_t oauth_token_source_t::accessToken(bool forceRefresh) {
    return d->get(forceRefresh, false, nullptr);
}

// A zero byte ends each field, so "ab" with "c" and "a" with "bc" give different digests. The
// access token is left out, so a refresh changes the result only when it rotates the refresh
// token. The result is empty when the file cannot be read.
QByteArray oauth_token_source_t::loginIdentity() {
    std::lock_guard<std::mutex> lock(d->mutex);
    ps_oauth_notify_t s;
    QString err;
    if (!d->store.read(&s, &err)) return QByteArray();
    QCryptographicHash h(QCryptographicHash::Sha256);
    for (QString const& f : {s.tokenUrl, s.clientId, s.scope, s.refreshToken}) {
        h.addData(f.toUtf8());
        h.addData(QByteArray(1, '\0'));
    }
    return h.result();
}

// The second true makes the cached token unacceptable before and after the lease is taken, so a
// token another process has just stored does not replace the request.
smtp_token_source_t::token_t oauth_token_source_t::refreshNow(qint64* expires) { return d->get(true, true, expires); }

void oauth_token_source_t::setTimeouts(long connectMs, long totalMs) {
    std::lock_guard<std::mutex> lock(d->mutex);
    // The lease length follows the total limit: 3000 ms here gives a lease of 8000 ms.
    d->connectMs = connectMs > 0 ? connectMs : defaultConnectTimeoutMs;
    d->totalMs = totalMs > 0 ? totalMs : defaultTotalTimeoutMs;
    // No lease is held here (a refresh holds the mutex throughout): the
    // holder text may name the new span.
    d->holder = oauth_store_t::holderText(d->totalMs + kLeaseMarginMs, d->unique);
}
