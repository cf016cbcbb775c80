/*
 * Cuts one complete SMTP reply off the front of a buffer and can render it as a single line of
 * text. parse checks the reply line by line and builds the object only once the last line is in;
 * the constructor then looks for an enhanced status code in the first line.
 */
#include "smtp_reply_t.h"

#include <QRegularExpression>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

smtp_reply_t::smtp_reply_t(int code, QList<QByteArray> lines) : code_(code), lines_(std::move(lines)) {
    // RFC 3463 2: class "." subject "." detail, class 2, 4 or 5 matching the code.
    // Never destroyed: a goodbye said at exit, or by a transfer still
    // running then, reads its reply after the static destructors ran.
    static QRegularExpression const* const status =
        new QRegularExpression(QStringLiteral("^([245])\\.(\\d{1,3})\\.(\\d{1,3})(?: |$)"));
    if (!lines_.isEmpty()) {
        QRegularExpressionMatch const m = status->match(QString::fromLatin1(lines_.first()));
        // With code 250, "2.1.0 OK" gives 2.1.0, while "5.1.1 OK" is ignored because 5 is not 250
        // / 100.
        if (m.hasMatch() && m.captured(1).toInt() == code_ / 100)
            enhanced_ = QStringLiteral("%1.%2.%3").arg(m.captured(1), m.captured(2), m.captured(3)).toLatin1();
    }
}

smtp_reply_t::parse_t smtp_reply_t::parse(QByteArray* buffer, smtp_reply_t* reply) {
    QList<QByteArray> lines;
    int code = 0;
    int pos = 0;
    for (;;) {
        int const lf = buffer->indexOf('\n', pos);
        // Nothing is removed from the buffer until a reply is complete, so the caller can append
        // bytes and parse again from its start.
        if (lf < 0) return buffer->size() - pos > maxLine ? parse_t::too_long : parse_t::incomplete;
        int end = lf;
        if (end > pos && buffer->at(end - 1) == '\r') --end;
        if (end - pos > maxLine) return parse_t::too_long;
        QByteArray const line = buffer->mid(pos, end - pos);
        if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]) || line[0] < '1' ||
            line[0] > '5')
            return parse_t::malformed;
        if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return parse_t::malformed;
        for (int i = 4; i < line.size(); ++i) {
            unsigned char const c = static_cast<unsigned char>(line[i]);
            if ((c < 0x20 && c != '\t') || c == 0x7f) return parse_t::malformed;
        }
        int const lineCode = line.left(3).toInt();
        // 0 can stand for "no code yet", as a line that got this far has a code of at least 100.
        if (code == 0)
            code = lineCode;
        else if (lineCode != code)
            return parse_t::malformed;
        lines << (line.size() > 4 ? line.mid(4) : QByteArray());
        pos = lf + 1;
        // "250" alone and "250 text" end the reply; "250-text" promises another line.
        bool const last = line.size() == 3 || line[3] == ' ';
        if (last) {
            buffer->remove(0, pos);
            if (reply) *reply = smtp_reply_t(code, lines);
            return parse_t::complete;
        }
        // Tested after the last-line check, so a reply of exactly maxLines lines still passes.
        if (lines.size() >= maxLines) return parse_t::too_long;
    }
}

QString smtp_reply_t::text() const {
    QByteArray out = QByteArray::number(code_);
    for (int i = 0; i < lines_.size(); ++i) {
        out += i == 0 ? " " : " / ";
        out += lines_[i];
        if (out.size() > 300) break;
    }
    QString text = QString::fromUtf8(out.left(300));
    // parse lets tabs through; here they become spaces.
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char(' ');
    return text.trimmed();
}
