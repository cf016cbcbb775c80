#include "mime_composer_t.h"

#include "html_to_text_t.h"

#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <cstring>

namespace {

bool isAtext(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != '\0';
}

bool isDotAtom(QByteArray const& s) {
    if (s.isEmpty() || s.startsWith('.') || s.endsWith('.') || s.contains("..")) return false;
    for (char c : s)
        if (c != '.' && !isAtext(c)) return false;
    return true;
}

// Controls (CR, LF, TAB, ...) become blanks so a text can never end a header.
QString withoutControls(QString text) {
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    return text;
}

bool isPlainAscii(QString const& s) {
    for (QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) return false;
    return !s.contains(QLatin1String("=?"));
}

// RFC 2047 B-words of at most 75 octets, never splitting a UTF-8 sequence,
// joined by folding white space.
QByteArray encodedWords(QString const& text) {
    QByteArray const utf8 = text.toUtf8();
    QByteArray out;
    int const maxChunk = 45;  // 45 octets -> 60 base64 chars + 12 of framing
    int i = 0;
    while (i < utf8.size()) {
        int n = qMin(maxChunk, utf8.size() - i);
        while (i + n < utf8.size() && (static_cast<unsigned char>(utf8[i + n]) & 0xC0) == 0x80) --n;
        if (!out.isEmpty()) out += "\r\n ";
        out += "=?UTF-8?B?" + utf8.mid(i, n).toBase64() + "?=";
        i += n;
    }
    return out;
}

// Writes into a buffer sized before; grows it only when a size given
// before fell short.
class writer_t {
public:
    explicit writer_t(QByteArray* out) : out_(out) { seat(0); }
    void ensure(qsizetype n) {
        if (end_ - o_ >= n) return;
        qsizetype const used = o_ - out_->data();
        out_->resize(int(std::max(used + n, qsizetype(out_->size()) * 3 / 2)));
        seat(used);
    }
    void put(char const* d, qsizetype n) {
        ensure(n);
        std::memcpy(o_, d, size_t(n));
        o_ += n;
    }
    char*& at() { return o_; }  // for runs of writes after ensure()
    void finish() {
        out_->resize(int(o_ - out_->data()));
        out_->squeeze();
    }

private:
    void seat(qsizetype used) {
        o_ = out_->data() + used;
        end_ = out_->data() + out_->size();
    }
    QByteArray* out_;
    char* o_ = nullptr;
    char* end_ = nullptr;
};

// The most quotedPrintable() makes of n octets: 3 an octet, and a soft
// break (3) at most every 24 octets.
qsizetype quotedPrintableBound(qsizetype n) { return 3 * n + 3 * (n / 24 + 1); }

// RFC 2045 6.7: printable ASCII as is, '=' and everything else as =XX,
// blanks before a line end encoded, soft breaks keeping every encoded line
// at 76 characters or less. Hard line breaks are the input's line ends
// (CRLF, a bare CR or a bare LF), each written as CRLF.
void quotedPrintable(QByteArray const& in, writer_t& w) {
    static const char hex[] = "0123456789ABCDEF";
    w.ensure(quotedPrintableBound(in.size()));
    char*& o = w.at();
    int column = 0;
    char const* const d = in.constData();
    int const n = in.size();
    for (int i = 0; i < n; ++i) {
        unsigned char const c = static_cast<unsigned char>(d[i]);
        if (c == '\r' || c == '\n') {
            *o++ = '\r';
            *o++ = '\n';
            if (c == '\r' && i + 1 < n && d[i + 1] == '\n') ++i;
            column = 0;
            continue;
        }
        bool literal = c >= 33 && c <= 126 && c != '=';
        if (c == ' ' || c == '\t') literal = i + 1 < n && d[i + 1] != '\r' && d[i + 1] != '\n';
        int const width = literal ? 1 : 3;
        if (column + width > 75) {
            *o++ = '=';
            *o++ = '\r';
            *o++ = '\n';
            column = 0;
        }
        if (literal) {
            *o++ = char(c);
        } else {
            *o++ = '=';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        }
        column += width;
    }
}

// The UTF-8 size of a text as QString::toUtf8() makes it (a lone
// surrogate becomes '?').
qsizetype utf8Size(QString const& s) {
    qsizetype size = 0;
    QChar const* c = s.constData();
    int const n = s.size();
    for (int i = 0; i < n; ++i) {
        ushort const u = c[i].unicode();
        if (u < 0x80)
            size += 1;
        else if (u < 0x800)
            size += 2;
        else if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(c[i + 1].unicode())) {
            size += 4;
            ++i;
        } else if (QChar::isSurrogate(u))
            size += 1;
        else
            size += 3;
    }
    return size;
}

qsizetype base64LinesSize(qsizetype bytes) {
    qsizetype const b = (bytes + 2) / 3 * 4;
    return b == 0 ? 0 : b + 2 * ((b + 75) / 76 - 1);
}

// The UTF-8 of a text as base64 in lines of 76 characters (RFC 2045 6.8),
// joined by CRLF: converted a slice at a time, never the whole text at once.
void base64Lines(QString const& text, writer_t& out) {
    constexpr int slice = 57 * 1024;  // characters; 57 octets make one line
    QByteArray carry;                 // the octets of the last slice not encoded yet (a part of a line)
    bool first = true;
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto lines = [&](char const* d, int n, bool last) {
        int i = 0;
        for (; i + 57 <= n || (last && i < n); i += 57) {
            auto const* u = reinterpret_cast<unsigned char const*>(d + i);
            int const m = qMin(57, n - i);
            out.ensure(78);
            char*& o = out.at();
            if (!first) {
                *o++ = '\r';
                *o++ = '\n';
            }
            int k = 0;
            for (; k + 3 <= m; k += 3) {
                unsigned const v = unsigned(u[k]) << 16 | unsigned(u[k + 1]) << 8 | u[k + 2];
                *o++ = alphabet[v >> 18];
                *o++ = alphabet[(v >> 12) & 63];
                *o++ = alphabet[(v >> 6) & 63];
                *o++ = alphabet[v & 63];
            }
            if (k < m) {
                unsigned const v = unsigned(u[k]) << 16 | (k + 1 < m ? unsigned(u[k + 1]) << 8 : 0u);
                *o++ = alphabet[v >> 18];
                *o++ = alphabet[(v >> 12) & 63];
                *o++ = k + 1 < m ? alphabet[(v >> 6) & 63] : '=';
                *o++ = '=';
            }
            first = false;
        }
        return i;
    };
    int pos = 0;
    int const n = text.size();
    while (pos < n) {
        int len = qMin(slice, n - pos);
        if (pos + len < n && text.at(pos + len - 1).isHighSurrogate()) --len;  // keep a pair together
        carry += QStringRef(&text, pos, len).toUtf8();
        pos += len;
        int const used = lines(carry.constData(), carry.size(), pos == n);
        carry.remove(0, used);
    }
}

}  // namespace

bool mime_composer_t::isDomain(QString const& domain) {
    if (domain.startsWith(QLatin1Char('['))) {
        static const QRegularExpression literal(
            QStringLiteral("^\\[(?:(?:25[0-5]|2[0-4]\\d|1?\\d?\\d)\\.){3}(?:25[0-5]|2[0-4]\\d|1?\\d?\\d)\\]$|"
                           "^\\[IPv6:[0-9A-Fa-f:.]+\\]$"));
        return literal.match(domain).hasMatch();
    }
    if (domain.isEmpty() || domain.size() > 253) return false;
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    for (QString const& l : domain.split(QLatin1Char('.')))
        if (!label.match(l).hasMatch()) return false;
    return true;
}

bool mime_composer_t::isAddrSpec(QString const& address) {
    if (address.size() > 254) return false;
    for (QChar c : address)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f) return false;
    int const at = address.lastIndexOf(QLatin1Char('@'));
    if (at <= 0) return false;
    QByteArray const local = address.left(at).toLatin1();
    return local.size() <= 64 && isDotAtom(local) && isDomain(address.mid(at + 1));
}

QByteArray mime_composer_t::encodeText(QString const& text) {
    QString const clean = withoutControls(text);
    if (isPlainAscii(clean) && clean.size() <= 900) return clean.toLatin1();
    return encodedWords(clean);
}

QByteArray mime_composer_t::formatMailbox(QString const& address, QString const& name) {
    QString const clean = withoutControls(name).trimmed();
    if (clean.isEmpty()) return address.toLatin1();
    QByteArray phrase;
    if (isPlainAscii(clean) && clean.size() <= 200) {
        QByteArray q = clean.toLatin1();
        q.replace('\\', "\\\\").replace('"', "\\\"");
        phrase = '"' + q + '"';
    } else {
        phrase = encodedWords(clean);
    }
    return phrase + " <" + address.toLatin1() + '>';
}

QByteArray mime_composer_t::formatDate(QDateTime const& when) {
    static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const months[] = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    QDate const d = when.date();
    QTime const t = when.time();
    int const off = when.offsetFromUtc() / 60;
    int const aoff = off < 0 ? -off : off;
    return QString::asprintf("%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", days[d.dayOfWeek() - 1], d.day(),
        months[d.month() - 1], d.year(), t.hour(), t.minute(), t.second(), off < 0 ? '-' : '+', aoff / 60, aoff % 60)
        .toLatin1();
}

QString mime_composer_t::htmlToText(QString const& html) { return html_to_text_t::convert(html); }

QByteArray mime_composer_t::newMessageId(QString const& sender) {
    QString const domain = sender.mid(sender.lastIndexOf(QLatin1Char('@')) + 1);
    return QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + '@' +
           (domain.isEmpty() ? QByteArray("localhost") : domain.toLatin1());
}

QByteArray mime_composer_t::headerBlock(QByteArray const& message) {
    int const end = message.indexOf("\r\n\r\n");
    return end < 0 ? message : message.left(end + 2);
}

bool mime_composer_t::composeMessage(smtp_mail_t const& mail, QString const& sender, QDateTime const& date,
    QByteArray const& messageId, QByteArray* message, QString* error) {
    QString const senderAddress = mail.sender.address.isEmpty() ? sender : mail.sender.address;
    if (!isAddrSpec(senderAddress)) {
        if (error) *error = QStringLiteral("invalid sender address \"%1\"").arg(senderAddress);
        return false;
    }
    QByteArray to;
    for (auto const& r : mail.to) {
        if (!to.isEmpty()) to += ",\r\n ";
        to += formatMailbox(r.address, r.name);
    }
    if (to.isEmpty()) to = "undisclosed-recipients:;";  // RFC 5322 3.4 group: blind copies only

    // "=_" never occurs in base64 or quoted-printable output, so the
    // boundary cannot occur in either part (RFC 2045 6.7, RFC 2046 5.1.1).
    QByteArray const boundary = "=_" + QUuid::createUuid().toByteArray(QUuid::Id128);
    QByteArray text = htmlToText(mail.html).toUtf8();

    QByteArray head;
    head += "Date: " + formatDate(date) + "\r\n";
    head += "Message-ID: <" + messageId + ">\r\n";
    head += "From: " + formatMailbox(senderAddress, mail.sender.name) + "\r\n";
    head += "To: " + to + "\r\n";
    head += "Subject: " + encodeText(mail.subject) + "\r\n";
    head += "MIME-Version: 1.0\r\n";
    head += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n";
    head += "\r\n";
    head += "--" + boundary + "\r\n";
    head += "Content-Type: text/plain; charset=UTF-8\r\n";
    head += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    QByteArray const middle = "\r\n--" + boundary + "\r\n" + "Content-Type: text/html; charset=UTF-8\r\n" +
                              "Content-Transfer-Encoding: base64\r\n\r\n";
    QByteArray const tail = "\r\n--" + boundary + "--\r\n";

    // One buffer sized once: exactly for all but the quoted-printable part,
    // for which it holds the most that part can take; the rest, never
    // touched, is handed back at the end.
    QByteArray& out = *message;
    out.clear();
    qsizetype const size = head.size() + quotedPrintableBound(text.size()) + middle.size() +
                           base64LinesSize(utf8Size(mail.html)) + tail.size();
    out.reserve(int(size));
    out.resize(int(size));
    writer_t w(&out);
    w.put(head.constData(), head.size());
    quotedPrintable(text, w);
    text = QByteArray();  // gone before the HTML part grows the buffer: never both at their largest
    w.put(middle.constData(), middle.size());
    base64Lines(mail.html, w);  // base64 keeps it exactly as set
    w.put(tail.constData(), tail.size());
    w.finish();
    return true;
}
