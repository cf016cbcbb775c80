#include "output_escape_t.h"

namespace {

// Bidirectional controls reorder what a terminal shows (a right-to-left
// override makes "gro.elpmaxe" read as "example.org"): escaped too.
bool isBidiControl(char16_t u) {
    return (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069) || u == 0x200e || u == 0x200f || u == 0x061c;
}

bool needsCode(char16_t u) {
    return u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029 || isBidiControl(u);
}

}  // namespace

QByteArray output_escape_t::field(QString const& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        char16_t const u = c.unicode();
        switch (u) {
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        // Without this, a typed backslash followed by "n" would look the same as an escaped line
        // feed.
        case u'\\': out += QLatin1String("\\\\"); break;
        default:
            if (needsCode(u))
                out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    // Surrogate halves pass through singly and stand side by side again here, so the conversion
    // sees whole characters.
    return out.toUtf8();
}

QByteArray output_escape_t::fields(QStringList const& fields) {
    QByteArray line;
    for (int i = 0; i < fields.size(); ++i) {
        if (i > 0) line += '\t';
        line += field(fields.at(i));
    }
    return line;
}
