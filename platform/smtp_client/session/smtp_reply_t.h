#pragma once
// Private: one SMTP reply (RFC 5321 4.2): the three-digit code, the
// enhanced status code when the server gives one (RFC 2034, RFC 3463:
// "class.subject.detail" at the start of the text), and the text of every
// line, CR and LF removed.
//
// parse() takes a reply off the front of a receive buffer. A reply is
// complete with its last line ("250 text" or just "250"); a line whose
// code differs from the first line's, that has no code or no separator,
// or that holds a control character other than TAB is malformed. Bounds:
// a line of at most maxLine octets, a reply of at most maxLines lines;
// beyond that the reply is too long (a server that sends without end
// never fills memory).

#include <QByteArray>
#include <QList>
#include <QString>

class smtp_reply_t {
public:
    static constexpr int maxLine = 2048;  // RFC 5321 4.5.3.1.5 says 512; servers exceed it
    static constexpr int maxLines = 256;

    enum class parse_t {
        complete,    // *reply filled, its bytes taken off the buffer
        incomplete,  // more bytes are needed
        malformed,   // not an SMTP reply
        too_long,    // a line or the reply over the bounds
    };
    static parse_t parse(QByteArray* buffer, smtp_reply_t* reply);

    smtp_reply_t() = default;
    smtp_reply_t(int code, QList<QByteArray> lines);

    int code() const { return code_; }
    int kind() const { return code_ / 100; }                  // 2, 3, 4 or 5
    QByteArray const& enhanced() const { return enhanced_; }  // e.g. "5.1.1"; empty when none
    QList<QByteArray> const& lines() const { return lines_; }
    // The reply as error texts show it: "550 5.1.1 text", lines joined by
    // " / ", controls as blanks, at most 300 octets of it.
    QString text() const;

private:
    int code_ = 0;
    QByteArray enhanced_;
    QList<QByteArray> lines_;
};
