/*
 * Compares stored OAuth logins and checks endpoint URLs and token text before use. Full equality
 * builds on sameLogin() and adds the token values. The two static checks read no object state, so
 * a value can be tested before it is stored.
 */
#include "ps_oauth_notify_t.h"

#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace database {
namespace persistent {
namespace objects {

// Refresh tokens count only as present or absent: "a" against "b" is the same login, "" against
// "b" is not.
bool ps_oauth_notify_t::sameLogin(ps_oauth_notify_t const& o) const {
    return provider == o.provider && tokenUrl == o.tokenUrl && clientId == o.clientId &&
           clientSecret == o.clientSecret && scope == o.scope && isLoggedIn() == o.isLoggedIn();
}

bool ps_oauth_notify_t::operator==(ps_oauth_notify_t const& o) const {
    return sameLogin(o) && refreshToken == o.refreshToken && accessToken == o.accessToken &&
           accessExpires == o.accessExpires;
}

bool ps_oauth_notify_t::isAllowedEndpoint(QString const& text) {
    QUrl const url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasFragment()) return false;
    QString const scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    if (scheme != QLatin1String("http")) return false;
    QString const host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    QByteArray const h = host.toLatin1();
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, h.constData(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    // Of the IPv6 addresses only ::1 passes.
    return inet_pton(AF_INET6, h.constData(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

bool ps_oauth_notify_t::isValidToken(QString const& token) {
    if (token.isEmpty()) return false;
    for (QChar c : token)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) return false;
    return true;
}

}  // namespace objects
}  // namespace persistent
}  // namespace database
