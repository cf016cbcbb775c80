/*
 * Checks mail addresses by syntax alone, with no lookup. isValid() splits at the "@", then hands
 * the local part to isDotAtom() and the rest to isDomain().
 */
#include "addr_spec_t.h"

#include <QRegularExpression>

namespace {

// RFC 5322 3.2.3 atext
bool isAtext(QChar c) {
    ushort const u = c.unicode();
    if (u >= 0x80) return false;
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
    return QByteArrayLiteral("!#$%&'*+-/=?^_`{|}~").contains(char(u));
}

bool isDotAtom(QString const& s) {
    if (s.isEmpty() || s.startsWith(QLatin1Char('.')) || s.endsWith(QLatin1Char('.')) ||
        s.contains(QLatin1String("..")))
        return false;
    for (QChar c : s)
        if (c != QLatin1Char('.') && !isAtext(c)) return false;
    return true;
}

} // namespace

bool addr_spec_t::isDomain(QString const& domain) {
    if (domain.startsWith(QLatin1Char('['))) {
        static const QRegularExpression literal(QStringLiteral(
            "^\\[(?:(?:25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\\.){3}(?:25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\\]$|"
            "^\\[IPv6:[0-9A-Fa-f:.]+\\]$"));
        return literal.match(domain).hasMatch();
    }
    if (domain.isEmpty() || domain.size() > 253) return false;
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    // split() keeps empty parts, so "a..b" or a trailing dot yields an empty label, which the
    // pattern refuses.
    for (QString const& l : domain.split(QLatin1Char('.')))
        if (!label.match(l).hasMatch()) return false;
    return true;
}

bool addr_spec_t::isValid(QString const& address) {
    if (address.size() > 254) return false;
    // With the last "@" as the split, "a@b@c" gives the local part "a@b", which isDotAtom()
    // refuses as "@" is no atext. A missing "@" (-1) and an empty local part (0) both end below.
    int const at = address.lastIndexOf(QLatin1Char('@'));
    if (at <= 0) return false;
    QString const local = address.left(at);
    return local.size() <= 64 && isDotAtom(local) && isDomain(address.mid(at + 1));
}
