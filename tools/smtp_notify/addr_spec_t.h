#pragma once
// The address rule of the SMTP client, checked before anything is stored:
// RFC 5321 4.1.2 Mailbox restricted to ASCII - a dot-atom local part of at
// most 64 octets, "@", then a domain of LDH labels (at most 253 octets) or
// an address literal ([192.0.2.1] or [IPv6:...]); at most 254 octets in all.
// Quoted local parts, comments and display names are refused.

#include <QString>

class addr_spec_t {
public:
    static bool isValid(QString const& address);
    static bool isDomain(QString const& domain);
};
