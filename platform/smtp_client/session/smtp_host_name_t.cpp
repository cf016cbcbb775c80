/*
 * Decides whether a text may serve as the server host and turns it into the form to connect with.
 * wireForm does the work, and isValid only asks whether its result is non-empty. Literals are
 * tested by inet_pton, names by the label rules of isLdhName.
 */
#include "smtp_host_name_t.h"

#include <QRegularExpression>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

bool isIpv4(QByteArray const& h) {
    in_addr a;
    return inet_pton(AF_INET, h.constData(), &a) == 1;
}

bool isIpv6(QByteArray const& h) {
    in6_addr a;
    return inet_pton(AF_INET6, h.constData(), &a) == 1;
}

}  // namespace

bool smtp_host_name_t::isIpLiteral(QString const& host) {
    QByteArray const h = host.toLatin1();
    return isIpv4(h) || isIpv6(h);
}

bool smtp_host_name_t::isLdhName(QString const& name) {
    if (name.isEmpty() || name.size() > 253) return false;
    // One leading character, up to 61 inner ones and one trailing: 1 + 61 + 1 = 63.
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    QStringList const labels = name.split(QLatin1Char('.'));
    for (QString const& l : labels)
        if (!label.match(l).hasMatch()) return false;
    // "123.45" would be read as an IPv4 address by the resolver.
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    return !digits.match(labels.last()).hasMatch();
}

QString smtp_host_name_t::wireForm(QString const& host) {
    if (host.isEmpty() || host.size() > 1024) return QString();
    if (host.startsWith(QLatin1Char('[')) || host.endsWith(QLatin1Char(']'))) {
        if (!host.startsWith(QLatin1Char('[')) || !host.endsWith(QLatin1Char(']'))) return QString();
        QString const inner = host.mid(1, host.size() - 2);
        return isIpv6(inner.toLatin1()) && inner == inner.toLatin1() ? inner : QString();
    }
    for (QChar const c : host)
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f) return QString();
    QByteArray const latin = host.toLatin1();
    if (QString::fromLatin1(latin) == host && (isIpv4(latin) || isIpv6(latin))) return host;
    QString const ace = QString::fromLatin1(QUrl::toAce(host));
    return isLdhName(ace) ? ace : QString();
}

bool smtp_host_name_t::isValid(QString const& host) { return !wireForm(host).isEmpty(); }
