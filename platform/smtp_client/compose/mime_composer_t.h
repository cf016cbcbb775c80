#pragma once
// Private: composes a message into the bytes that go on the wire, and the
// address and header text rules the client applies before anything is sent.
//
// Every header line it makes is one physical line or folded with CRLF SP
// (RFC 5322 2.2.3): CR, LF and other controls in texts never survive.

#include "smtp_mail_t.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

class mime_composer_t {
public:
    // The whole message as it goes on the wire after DATA, before
    // dot-stuffing: the header block, a blank line and a
    // multipart/alternative body (a text rendering of the HTML as
    // quoted-printable, the HTML as base64, both UTF-8). CRLF line ends
    // only, 7-bit, no line over 998 octets. Date and Message-ID are given,
    // so a message composed again from the same parts is the same message.
    // sender is the validated sender address, used for From when the mail
    // has none of its own; messageId is without angle brackets.
    static bool composeMessage(smtp_mail_t const& mail, QString const& sender, QDateTime const& date,
        QByteArray const& messageId, QByteArray* message, QString* error);
    // A new, globally unique Message-ID (RFC 5322 3.6.4) in the sender's
    // domain, without angle brackets.
    static QByteArray newMessageId(QString const& sender);
    // The header block of a composed message, each line ended by CRLF, the
    // blank line that ends it excluded.
    static QByteArray headerBlock(QByteArray const& message);

    // RFC 5321 4.1.2 Mailbox, restricted to ASCII: dot-atom local part (at
    // most 64 octets) "@" a domain of LDH labels or an address literal; at
    // most 254 octets. Quoted local parts are refused.
    static bool isAddrSpec(QString const& address);
    // A host name of LDH labels, or an address literal in brackets.
    static bool isDomain(QString const& domain);
    // An unstructured header value (Subject): controls become blanks; plain
    // ASCII stays as is, anything else becomes RFC 2047 B-words.
    static QByteArray encodeText(QString const& text);
    // name <address>, the name as a quoted-string or RFC 2047 words.
    static QByteArray formatMailbox(QString const& address, QString const& name);
    // RFC 5322 3.3 date-time, English names, numeric zone.
    static QByteArray formatDate(QDateTime const& when);
    // A plain-text rendering of an HTML document.
    static QString htmlToText(QString const& html);
};
