/*
 * Builds the wire bytes of a mail and checks or encodes the addresses and texts that go into its
 * headers. Composing validates the sender first, then sends the HTML down two paths: rendered to
 * text, given uniform line ends and written as quoted-printable, and unchanged into wrapped
 * base64. Headers and both parts are then appended to one output buffer in order. The methods
 * share no state beyond constant tables and regular expressions built on first use.
 */
#include "mime_composer_t.h"

#include "html_to_text_t.h"

#include <QRegularExpression>
#include <QUuid>

#include <cstring>

namespace {

bool isAtext(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the string's terminating NUL, so without the second test a zero byte would
    // count as an allowed character.
    return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != '\0';
}

bool isDotAtom(QByteArray const& s) {
    // Dots may only stand between atoms: ".a", "a." and "a..b" are refused here, which lets the
    // loop below accept a dot wherever it meets one.
    if (s.isEmpty() || s.startsWith('.') || s.endsWith('.') || s.contains("..")) return false;
    for (char c : s)
        if (c != '.' && !isAtext(c)) return false;
    return true;
}

// Controls (CR, LF, TAB, ...) become blanks so a text can never end a header.
QString withoutControls(QString text) {
    // The replacement is one for one, so a CRLF becomes two blanks and the length stays the same.
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    return text;
}

bool isPlainAscii(QString const& s) {
    for (QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) return false;
    // Text containing "=?" does not count as plain, because a mail reader could take it for an
    // encoded word; the callers then encode the whole text.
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
        // Each word must decode on its own, so the cut moves back while the octet after it is a
        // continuation octet (10xxxxxx). With 23 two-octet characters, 46 octets, a cut at 45
        // falls inside the last one and moves to 44, leaving 2 octets for the next word.
        int n = qMin(maxChunk, utf8.size() - i);
        while (i + n < utf8.size() && (static_cast<unsigned char>(utf8[i + n]) & 0xC0) == 0x80) --n;
        if (!out.isEmpty()) out += "\r\n ";
        out += "=?UTF-8?B?" + utf8.mid(i, n).toBase64() + "?=";
        i += n;
    }
    return out;
}

QByteArray crlfLines(QString const& text) {
    QString t = text;
    // CRLF has to be reduced before lone CRs, or each CRLF would turn into two line ends.
    // "a\r\nb\rc" becomes "a\nb\nc" and then "a\r\nb\r\nc".
    t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    t.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    return t.toUtf8();
}

// RFC 2045 6.7: printable ASCII as is, '=' and everything else as =XX,
// blanks before a line end encoded, soft breaks keeping every encoded line
// at 76 characters or less. Hard line breaks are the input's CRLFs.
QByteArray quotedPrintable(QByteArray const& in) {
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(in.size() + in.size() / 8 + 16);
    int column = 0;
    int const n = in.size();
    for (int i = 0; i < n; ++i) {
        unsigned char const c = static_cast<unsigned char>(in[i]);
        if (c == '\r' && i + 1 < n && in[i + 1] == '\n') {
            out += "\r\n";
            ++i;
            column = 0;
            continue;
        }
        // The end of the input counts as a line end too, so a final blank is written as =20.
        bool const atLineEnd = i + 1 == n || (in[i + 1] == '\r' && i + 2 < n && in[i + 2] == '\n');
        bool const literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !atLineEnd);
        int const width = literal ? 1 : 3;
        // The limit is 75 because the soft break's "=" takes the 76th column. An escape at column
        // 73 would reach 76, so the break comes first and the three characters of an escape stay
        // on one line.
        if (column + width > 75) {
            out += "=\r\n";
            column = 0;
        }
        if (literal) {
            out += char(c);
        } else {
            out += '=';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        column += width;
    }
    return out;
}

// Base64 in lines of 76 characters (RFC 2045 6.8), joined by CRLF.
QByteArray base64Lines(QByteArray const& in) {
    QByteArray const b = in.toBase64();
    QByteArray out;
    // Every 76 characters gain a CRLF, which is one extra octet per 38.
    out.reserve(b.size() + b.size() / 38 + 2);
    for (int i = 0; i < b.size(); i += 76) {
        if (i) out += "\r\n";
        out += b.mid(i, 76);
    }
    return out;
}

} // namespace

bool mime_composer_t::isDomain(QString const& domain) {
    if (domain.startsWith(QLatin1Char('['))) {
        static const QRegularExpression literal(QStringLiteral(
            "^\\[(?:(?:25[0-5]|2[0-4]\\d|1?\\d?\\d)\\.){3}(?:25[0-5]|2[0-4]\\d|1?\\d?\\d)\\]$|"
            "^\\[IPv6:[0-9A-Fa-f:.]+\\]$"));
        return literal.match(domain).hasMatch();
    }
    if (domain.isEmpty() || domain.size() > 253) return false;
    // A label has 1 to 63 characters (1 + 61 + 1) and neither starts nor ends with a hyphen.
    // Splitting keeps empty pieces, so "a..b" and a trailing dot fail here.
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    for (QString const& l : domain.split(QLatin1Char('.')))
        if (!label.match(l).hasMatch()) return false;
    return true;
}

bool mime_composer_t::isAddrSpec(QString const& address) {
    if (address.size() > 254) return false;
    for (QChar c : address)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f) return false;
    // Splitting at the last "@" leaves any earlier one in the local part, where isDotAtom refuses
    // it. The loop above has already limited the text to ASCII, so toLatin1 loses nothing.
    int const at = address.lastIndexOf(QLatin1Char('@'));
    if (at <= 0) return false;
    QByteArray const local = address.left(at).toLatin1();
    return local.size() <= 64 && isDotAtom(local) && isDomain(address.mid(at + 1));
}

QByteArray mime_composer_t::encodeText(QString const& text) {
    QString const clean = withoutControls(text);
    // The size limit keeps an unfolded value, together with its header name, below the 998 octets
    // allowed in a line; longer text takes the encoded form, which is folded.
    if (isPlainAscii(clean) && clean.size() <= 900) return clean.toLatin1();
    return encodedWords(clean);
}

QByteArray mime_composer_t::formatMailbox(QString const& address, QString const& name) {
    QString const clean = withoutControls(name).trimmed();
    if (clean.isEmpty()) return address.toLatin1();
    QByteArray phrase;
    if (isPlainAscii(clean) && clean.size() <= 200) {
        QByteArray q = clean.toLatin1();
        // Backslashes are doubled before quotes are escaped; the other way round, the backslash
        // added for a quote would be doubled as well and the quote would end the string.
        q.replace('\\', "\\\\").replace('"', "\\\"");
        phrase = '"' + q + '"';
    } else {
        phrase = encodedWords(clean);
    }
    return phrase + " <" + address.toLatin1() + '>';
}

QByteArray mime_composer_t::formatDate(QDateTime const& when) {
    static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    QDate const d = when.date();
    QTime const t = when.time();
    // The sign is taken off before dividing, so both fields come out positive: -12600 seconds is
    // -210 minutes, then 210, printed as "-0330".
    int const off = when.offsetFromUtc() / 60;
    int const aoff = off < 0 ? -off : off;
    // The date must be valid, as weekday (1 to 7, Monday first) and month (1 to 12) index the
    // tables directly.
    return QString::asprintf("%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", days[d.dayOfWeek() - 1], d.day(),
                             months[d.month() - 1], d.year(), t.hour(), t.minute(), t.second(),
                             off < 0 ? '-' : '+', aoff / 60, aoff % 60)
        .toLatin1();
}

QString mime_composer_t::htmlToText(QString const& html) { return html_to_text_t::convert(html); }

QByteArray mime_composer_t::newMessageId(QString const& sender) {
    // Without an "@" lastIndexOf gives -1, so the whole sender is taken as the domain.
    QString const domain = sender.mid(sender.lastIndexOf(QLatin1Char('@')) + 1);
    return QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + '@' +
           (domain.isEmpty() ? QByteArray("localhost") : domain.toLatin1());
}

QByteArray mime_composer_t::headerBlock(QByteArray const& message) {
    int const end = message.indexOf("\r\n\r\n");
    // Adding 2 keeps the CRLF of the last header line and drops the one forming the blank line.
    // Without a blank line the whole input is returned.
    return end < 0 ? message : message.left(end + 2);
}

bool mime_composer_t::composeMessage(smtp_mail_t const& mail, QString const& sender, QDateTime const& date,
                                     QByteArray const& messageId, QByteArray* message, QString* error) {
    QString const senderAddress = mail.sender.address.isEmpty() ? sender : mail.sender.address;
    // This check comes before the output is touched, so on failure *message keeps its old content.
    // error may be null, message may not.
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
    // Line ends must be uniform before encoding, since quotedPrintable takes only CRLF as a hard
    // break and would write a lone LF as =0A.
    QByteArray const text = quotedPrintable(crlfLines(htmlToText(mail.html)));
    QByteArray const html = base64Lines(mail.html.toUtf8());  // base64 keeps it exactly as set

    QByteArray& out = *message;
    out.clear();
    out.reserve(text.size() + html.size() + 1024);
    out += "Date: " + formatDate(date) + "\r\n";
    out += "Message-ID: <" + messageId + ">\r\n";
    out += "From: " + formatMailbox(senderAddress, mail.sender.name) + "\r\n";
    out += "To: " + to + "\r\n";
    out += "Subject: " + encodeText(mail.subject) + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    // The quotes are required because the boundary contains "=".
    out += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n";
    out += "\r\n";
    // The text part goes first: in multipart/alternative the later part is the preferred one, so
    // readers that can show HTML choose it.
    out += "--" + boundary + "\r\n";
    out += "Content-Type: text/plain; charset=UTF-8\r\n";
    out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    out += text;
    // The leading CRLF belongs to the delimiter, not to the part before it, so it adds no line to
    // the text.
    out += "\r\n--" + boundary + "\r\n";
    out += "Content-Type: text/html; charset=UTF-8\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += html;
    out += "\r\n--" + boundary + "--\r\n";
    return true;
}
