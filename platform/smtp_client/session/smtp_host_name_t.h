#pragma once
// Private: the rule for the server host, one for the tool and the library
// (smtp_client_t::isValidHostName is this rule).
//
// Accepted: a name of LDH labels (RFC 1123 2.1: letters, digits and inner
// hyphens, 1 to 63 octets each, at most 253 in all, the last label not all
// digits); an internationalized name, taken in its ACE form (RFC 5891, by
// QUrl::toAce) which must then be such a name; an IPv4 literal (dotted
// quad); an IPv6 literal, bare ("::1") or in brackets ("[::1]").
// Refused: everything else, the e-mail address-literal form "[IPv6:::1]",
// "[192.0.2.1]" (brackets are for IPv6), zone indices, white space and
// trailing dots included.

#include <QString>

class smtp_host_name_t {
public:
    static bool isValid(QString const& host);
    // The form the connection uses: the ACE name, or the bare IP literal
    // (no brackets). Empty when the host is not valid.
    static QString wireForm(QString const& host);
    // True for a bare IPv4 or IPv6 literal.
    static bool isIpLiteral(QString const& host);
    // An LDH name as above (no IP literal, no conversion).
    static bool isLdhName(QString const& name);
};
