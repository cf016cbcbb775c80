#include "mime_composer_t.h"

#include <QRegularExpression>
#include <QUuid>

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

QByteArray crlfLines(QString const& text) {
    QString t = text;
    t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    t.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    return t.toUtf8();
}

} // namespace

mime_composer_t::mime_composer_t(CURL* easy) : easy_(easy) {}

mime_composer_t::~mime_composer_t() {
    curl_mime_free(mime_);
    curl_slist_free_all(headers_);
}

bool mime_composer_t::isDomain(QString const& domain) {
    if (domain.startsWith(QLatin1Char('['))) {
        static const QRegularExpression literal(QStringLiteral(
            "^\\[(?:(?:25[0-5]|2[0-4]\\d|1?\\d?\\d)\\.){3}(?:25[0-5]|2[0-4]\\d|1?\\d?\\d)\\]$|"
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
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    QDate const d = when.date();
    QTime const t = when.time();
    int const off = when.offsetFromUtc() / 60;
    int const aoff = off < 0 ? -off : off;
    return QString::asprintf("%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", days[d.dayOfWeek() - 1], d.day(),
                             months[d.month() - 1], d.year(), t.hour(), t.minute(), t.second(),
                             off < 0 ? '-' : '+', aoff / 60, aoff % 60)
        .toLatin1();
}

QString mime_composer_t::htmlToText(QString const& html) {
    QString t = html;
    static const QRegularExpression dropped(QStringLiteral("<(script|style|head)\\b[^>]*>.*?</\\1\\s*>"),
                                            QRegularExpression::CaseInsensitiveOption |
                                                QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression comments(QStringLiteral("<!--.*?-->"),
                                             QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression breaks(QStringLiteral("<(br|/p|/div|/tr|/h[1-6]|/li|/table|hr)\\b[^>]*>"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression cells(QStringLiteral("</t[dh]\\s*>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    static const QRegularExpression blanks(QStringLiteral("[ \\t\\r]+"));
    static const QRegularExpression manyLines(QStringLiteral("\\n\\s*\\n\\s*\\n+"));
    static const QRegularExpression entity(QStringLiteral("&(#[0-9]{1,7}|#[xX][0-9A-Fa-f]{1,6}|[A-Za-z]+);"));
    t.remove(comments);
    t.remove(dropped);
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    t.replace(breaks, QStringLiteral("\n"));
    t.replace(cells, QStringLiteral(" "));
    t.remove(tags);
    QString out;
    out.reserve(t.size());
    int last = 0;
    auto it = entity.globalMatch(t);
    while (it.hasNext()) {
        auto const m = it.next();
        out += t.midRef(last, m.capturedStart() - last);
        QString const e = m.captured(1);
        uint code = 0;
        if (e.startsWith(QLatin1String("#x")) || e.startsWith(QLatin1String("#X"))) code = e.mid(2).toUInt(nullptr, 16);
        else if (e.startsWith(QLatin1Char('#'))) code = e.mid(1).toUInt();
        else if (e == QLatin1String("amp")) code = '&';
        else if (e == QLatin1String("lt")) code = '<';
        else if (e == QLatin1String("gt")) code = '>';
        else if (e == QLatin1String("quot")) code = '"';
        else if (e == QLatin1String("apos")) code = '\'';
        else if (e == QLatin1String("nbsp")) code = ' ';
        if (code > 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) out += QString::fromUcs4(&code, 1);
        else out += m.captured(0);
        last = m.capturedEnd();
    }
    out += t.midRef(last);
    out.replace(blanks, QStringLiteral(" "));
    QStringList lines = out.split(QLatin1Char('\n'));
    for (QString& l : lines) l = l.trimmed();
    out = lines.join(QLatin1Char('\n'));
    out.replace(manyLines, QStringLiteral("\n\n"));
    return out.trimmed() + QLatin1Char('\n');
}

bool mime_composer_t::addHeader(QByteArray const& line) {
    curl_slist* n = curl_slist_append(headers_, line.constData());
    if (!n) return false;
    headers_ = n;
    return true;
}

QByteArray mime_composer_t::headerBlock() const {
    QByteArray out;
    for (curl_slist const* h = headers_; h; h = h->next)
        out += QByteArray(h->data) + "\r\n";
    return out;
}

bool mime_composer_t::compose(smtp_mail_t const& mail, QString const& fromAddress, QString* error) {
    QString const senderAddress = mail.sender.address.isEmpty() ? fromAddress : mail.sender.address;
    QByteArray to;
    for (auto const& r : mail.to) {
        if (!to.isEmpty()) to += ",\r\n ";
        to += formatMailbox(r.address, r.name);
    }
    if (to.isEmpty()) to = "undisclosed-recipients:;";  // RFC 5322 3.4 group: blind copies only
    QString const domain = senderAddress.mid(senderAddress.lastIndexOf(QLatin1Char('@')) + 1);
    QByteArray const id = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);

    bool ok = addHeader("Date: " + formatDate(QDateTime::currentDateTime())) &&
              addHeader("Message-ID: <" + id + '@' + domain.toLatin1() + '>') &&
              addHeader("From: " + formatMailbox(senderAddress, mail.sender.name)) &&
              addHeader("To: " + to) && addHeader("Subject: " + encodeText(mail.subject)) &&
              addHeader("MIME-Version: 1.0") && addHeader("Content-Type: multipart/alternative");

    // The root of the MIME tree is the message itself; its content type
    // comes from the header list, its boundary from libcurl.
    mime_ = ok ? curl_mime_init(easy_) : nullptr;
    ok = ok && mime_;
    QByteArray const text = crlfLines(htmlToText(mail.html));
    QByteArray const html = mail.html.toUtf8();  // base64 keeps it exactly as set
    // quoted-printable keeps the text readable; base64 for the HTML, whose
    // lines may be long. Both leave only CRLF line ends and 7-bit data on
    // the wire; libcurl dot-stuffs CRLF "." (RFC 5321 4.5.2).
    struct part_t {
        QByteArray const* data;
        const char* type;
        const char* encoder;
    } const parts[] = {{&text, "text/plain; charset=UTF-8", "quoted-printable"},
                       {&html, "text/html; charset=UTF-8", "base64"}};
    for (part_t const& p : parts) {
        if (!ok) break;
        curl_mimepart* part = curl_mime_addpart(mime_);
        ok = part && curl_mime_data(part, p.data->constData(), static_cast<size_t>(p.data->size())) == CURLE_OK &&
             curl_mime_type(part, p.type) == CURLE_OK && curl_mime_encoder(part, p.encoder) == CURLE_OK;
    }
    if (!ok && error) *error = QStringLiteral("could not compose the message (out of memory)");
    return ok;
}
