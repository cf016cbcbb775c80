#pragma once
// Private: composes the message for libcurl's MIME API - the header lines
// (CURLOPT_HTTPHEADER) and a multipart/alternative body (CURLOPT_MIMEPOST) -
// and holds both until the transfer is over. Also the address and header
// text rules the client applies before anything reaches the wire.
//
// Every header line it makes is one physical line or folded with CRLF SP
// (RFC 5322 2.2.3): CR, LF and other controls in texts never survive.

#include "smtp_mail_t.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <curl/curl.h>

class mime_composer_t {
public:
    explicit mime_composer_t(CURL* easy);
    ~mime_composer_t();
    mime_composer_t(mime_composer_t const&) = delete;
    mime_composer_t& operator=(mime_composer_t const&) = delete;

    // Builds headers and body; fromAddress is the validated envelope sender
    // used when the message has no sender of its own.
    bool compose(smtp_mail_t const& mail, QString const& fromAddress, QString* error);
    curl_mime* mime() const { return mime_; }
    curl_slist* headers() const { return headers_; }
    // The header lines as composed, each ended by CRLF: the part of the
    // message before the body, as it goes on the wire (a test seam; nothing
    // is sent).
    QByteArray headerBlock() const;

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

private:
    bool addHeader(QByteArray const& line);

    CURL* easy_;
    curl_mime* mime_ = nullptr;
    curl_slist* headers_ = nullptr;
};
