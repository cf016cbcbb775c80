#include "oauth_device_login_t.h"

#include "oauth_endpoint_t.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonValue>

#include <chrono>
#include <limits>
#include <thread>

using database::persistent::objects::ps_oauth_notify_t;

namespace {

const QString kDeviceGrant = QStringLiteral("urn:ietf:params:oauth:grant-type:device_code");
constexpr int kSlowDownSeconds = 5;  // RFC 8628 3.5
constexpr int kDefaultInterval = 5;  // RFC 8628 3.2
constexpr int kMaxWaitSeconds = 300;

// A positive number of seconds, at most upper (a larger one is cut to it);
// fallback for anything else.
int positive(QJsonValue const& v, int fallback, int upper) {
    qint64 n = 0;
    return oauth_endpoint_t::seconds(v, 1, std::numeric_limits<qint64>::max() / 2, &n) ? int(qMin<qint64>(n, upper))
                                                                                       : fallback;
}

}  // namespace

struct oauth_device_login_t::impl_t {
    client_t client;
    QString caFile;
    long connectMs = 5000;
    long totalMs = 20000;
    QString deviceCode;
    authorization_t authorization;
    QElapsedTimer since;  // from the device code's issue

    // The values to be masked if a server repeats them in its error text. Either may be empty, as
    // the device code is before the first start(); masking skips empty entries.
    QStringList secrets() const { return {deviceCode, client.clientSecret}; }
};

oauth_device_login_t::oauth_device_login_t(client_t const& client, QString const& caFile)
    : d(std::make_unique<impl_t>()) {
    d->client = client;
    d->caFile = caFile;
}

oauth_device_login_t::~oauth_device_login_t() = default;

// Zero or a negative value brings back the default instead of switching the limit off.
void oauth_device_login_t::setTimeouts(long connectMs, long totalMs) {
    d->connectMs = connectMs > 0 ? connectMs : 5000;
    d->totalMs = totalMs > 0 ? totalMs : 20000;
}

bool oauth_device_login_t::start(authorization_t* out, QString* message) {
    oauth_endpoint_t const endpoint(d->client.deviceUrl, d->caFile, d->connectMs, d->totalMs);
    oauth_endpoint_t::fields_t fields = {{QStringLiteral("client_id"), d->client.clientId}};
    if (!d->client.scope.isEmpty()) fields.append({QStringLiteral("scope"), d->client.scope});
    oauth_reply_t const reply = endpoint.post(fields, d->secrets());
    if (reply.kind != oauth_reply_t::Answered) {
        *message = reply.message;
        return false;
    }
    QJsonObject const& b = reply.body;
    QString const deviceCode = b.value(QStringLiteral("device_code")).toString();
    authorization_t a;
    a.userCode = b.value(QStringLiteral("user_code")).toString();
    a.verificationUri = b.value(QStringLiteral("verification_uri")).toString();
    if (a.verificationUri.isEmpty())  // the name some servers use
        a.verificationUri = b.value(QStringLiteral("verification_url")).toString();
    a.verificationUriComplete = b.value(QStringLiteral("verification_uri_complete")).toString();
    a.expiresIn = positive(b.value(QStringLiteral("expires_in")), 0, 24 * 3600);
    a.interval = positive(b.value(QStringLiteral("interval")), kDefaultInterval, kMaxWaitSeconds);
    if (!ps_oauth_notify_t::isValidToken(deviceCode) || !ps_oauth_notify_t::isValidToken(a.userCode) ||
        !ps_oauth_notify_t::isValidToken(a.verificationUri) ||
        (!a.verificationUriComplete.isEmpty() && !ps_oauth_notify_t::isValidToken(a.verificationUriComplete)) ||
        a.expiresIn == 0) {
        *message = QStringLiteral("%1 answered without a usable device_code, user_code, verification_uri or "
                                  "expires_in")
                       .arg(endpoint.where());
        return false;
    }
    // The user is asked to open these: only what a token endpoint may be.
    for (QString const& uri : {a.verificationUri, a.verificationUriComplete})
        if (!uri.isEmpty() && !ps_oauth_notify_t::isAllowedEndpoint(uri)) {
            *message = QStringLiteral("%1 answered a verification_uri that is neither https nor http to a loopback "
                                      "host; it is not shown")
                           .arg(endpoint.where());
            return false;
        }
    d->deviceCode = deviceCode;
    d->authorization = a;
    d->since.start();
    *out = a;
    return true;
}

oauth_device_login_t::outcome_t oauth_device_login_t::poll(
    ps_oauth_notify_t* login, QString* message, std::function<void(int)> const& beforeWait) {
    if (d->deviceCode.isEmpty()) {
        *message = QStringLiteral("no device code requested");
        return Failed;
    }
    oauth_endpoint_t const endpoint(d->client.tokenUrl, d->caFile, d->connectMs, d->totalMs);
    oauth_endpoint_t::fields_t fields = {{QStringLiteral("grant_type"), kDeviceGrant},
        {QStringLiteral("device_code"), d->deviceCode}, {QStringLiteral("client_id"), d->client.clientId}};
    if (!d->client.clientSecret.isEmpty()) fields.append({QStringLiteral("client_secret"), d->client.clientSecret});
    qint64 const lifetimeMs = qint64(d->authorization.expiresIn) * 1000;
    int interval = d->authorization.interval;
    int wait = interval;
    for (;;) {
        if (d->since.elapsed() + qint64(wait) * 1000 > lifetimeMs) {
            *message = QStringLiteral("the code expired after %1 s without a decision").arg(d->authorization.expiresIn);
            return Expired;
        }
        if (beforeWait) beforeWait(wait);
        std::this_thread::sleep_for(std::chrono::seconds(wait));
        qint64 const asked = QDateTime::currentSecsSinceEpoch();
        oauth_reply_t const reply = endpoint.post(fields, d->secrets());
        switch (reply.kind) {
        case oauth_reply_t::Answered: {
            oauth_tokens_t tokens;
            if (!endpoint.tokens(reply.body, &tokens, message)) return Failed;
            if (tokens.refreshToken.isEmpty()) {
                *message = QStringLiteral("%1 granted access but gave no refresh token (the scope may lack offline "
                                          "access)")
                               .arg(endpoint.where());
                return Failed;
            }
            ps_oauth_notify_t o;
            o.tokenUrl = d->client.tokenUrl;
            o.clientId = d->client.clientId;
            o.clientSecret = d->client.clientSecret;
            o.scope = d->client.scope;
            o.refreshToken = tokens.refreshToken;
            o.accessToken = tokens.accessToken;
            o.accessExpires = asked + tokens.expiresIn;
            *login = o;
            return Granted;
        }
        case oauth_reply_t::Refused:
            if (reply.error == QLatin1String("authorization_pending")) {
                wait = interval;
                continue;
            }
            if (reply.error == QLatin1String("slow_down")) {
                interval = qMin(interval + kSlowDownSeconds, kMaxWaitSeconds);
                wait = interval;
                continue;
            }
            *message = reply.message;
            if (reply.error == QLatin1String("access_denied")) return AccessDenied;
            if (reply.error == QLatin1String("expired_token")) return Expired;
            return Failed;
        case oauth_reply_t::Temporary: wait = qMin(wait * 2, kMaxWaitSeconds); continue;
        case oauth_reply_t::Unusable:
        case oauth_reply_t::CaMissing: *message = reply.message; return Failed;
        }
    }
}
