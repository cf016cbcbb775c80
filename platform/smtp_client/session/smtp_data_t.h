#pragma once
// Private: the message data of DATA (RFC 5321 4.5.2) as it goes out,
// made in one pass and never copied whole: every line ended by CRLF (a
// bare CR or LF becomes CRLF), a line starting with "." gets one more, and
// the end is CRLF "." CRLF.

#include <QByteArray>

#include <cstring>

class smtp_data_t {
public:
    // The message data for `message` (in CRLF lines, not dot-stuffed).
    static QByteArray dotStuff(QByteArray const& message);
    // The size of dotStuff(message), counted without making it.
    static qsizetype dataSize(QByteArray const& message);
    // The size SIZE= declares for the message (RFC 1870 5): its lines as they
    // go out (bare CR or LF made CRLF), without the added dots and the end line.
    static qint64 messageSize(QByteArray const& message);

    // The message data as runs of the message itself and the few bytes put
    // between them: a '.' before a line that starts with one, CR before a
    // bare LF, LF after a bare CR, CRLF after a last line without one, the
    // end marker. One pass: memchr finds the line ends, the runs between
    // them are never looked at byte by byte. piece(pointer, length, inMessage).
    template <class Emit> static void forEachPiece(char const* begin, qsizetype n, Emit&& piece);
};

template <class Emit> void smtp_data_t::forEachPiece(char const* const begin, qsizetype const n, Emit&& piece) {
    char const* const end = begin + n;
    char const* run = begin;  // the start of the run not emitted yet
    char const* p = begin;    // a line start
    auto insert = [&](char const* at, char const* bytes, qsizetype length) {
        if (at > run) piece(run, qsizetype(at - run), true);
        piece(bytes, length, false);
        run = at;
    };
    while (p < end) {
        if (*p == '.') insert(p, ".", 1);
        auto const* lf = static_cast<char const*>(std::memchr(p, '\n', size_t(end - p)));
        char const* const lineEnd = lf ? lf : end;
        auto const* cr = static_cast<char const*>(std::memchr(p, '\r', size_t(lineEnd - p)));
        if (cr && cr + 1 != lf) {  // a bare CR ends this line
            insert(cr + 1, "\n", 1);
            p = cr + 1;
            continue;
        }
        if (!lf) {  // the last line, without a line end
            insert(end, "\r\n", 2);
            p = end;
            break;
        }
        if (!cr) insert(lf, "\r", 1);  // a bare LF
        p = lf + 1;
    }
    if (end > run) piece(run, qsizetype(end - run), true);
    piece(".\r\n", 3, false);
}
