/*
 * Turns HTML into plain text by rewriting one string in a fixed order: markup first, then
 * character references, then whitespace. Each step relies on the one before it, so the passes
 * cannot be reordered freely. Empty input gives a single newline.
 */
#include "reference_html_to_text.h"

#include <QRegularExpression>
#include <QStringList>

QString reference_html_to_text(QString const& html) {
    QString t = html;
    // The back-reference makes the closing tag match the opening name, and \b keeps <header> from
    // being taken for <head>.
    static const QRegularExpression dropped(QStringLiteral("<(script|style|head)\\b[^>]*>.*?</\\1\\s*>"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression comments(
        QStringLiteral("<!--.*?-->"), QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression breaks(
        QStringLiteral("<(br|/p|/div|/tr|/h[1-6]|/li|/table|hr)\\b[^>]*>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression cells(QStringLiteral("</t[dh]\\s*>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    static const QRegularExpression blanks(QStringLiteral("[ \\t\\r]+"));
    static const QRegularExpression manyLines(QStringLiteral("\\n\\s*\\n\\s*\\n+"));
    static const QRegularExpression entity(QStringLiteral("&(#[0-9]{1,7}|#[xX][0-9A-Fa-f]{1,6}|[A-Za-z]+);"));
    // Comments go first, so a <script> inside one cannot pair with a later </script> and swallow
    // the text between.
    t.remove(comments);
    t.remove(dropped);
    // Source newlines become spaces before block tags become newlines, so markup decides the line
    // breaks.
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    t.replace(breaks, QStringLiteral("\n"));
    t.replace(cells, QStringLiteral(" "));
    t.remove(tags);
    // Decoding after tag removal keeps &lt;b&gt; as the visible text <b>; output is not rescanned,
    // so &amp;lt; yields &lt;.
    QString out;
    out.reserve(t.size());
    int last = 0;
    auto it = entity.globalMatch(t);
    while (it.hasNext()) {
        auto const m = it.next();
        out += t.midRef(last, m.capturedStart() - last);
        QString const e = m.captured(1);
        uint code = 0;
        if (e.startsWith(QLatin1String("#x")) || e.startsWith(QLatin1String("#X")))
            code = e.mid(2).toUInt(nullptr, 16);
        else if (e.startsWith(QLatin1Char('#')))
            code = e.mid(1).toUInt();
        else if (e == QLatin1String("amp"))
            code = '&';
        else if (e == QLatin1String("lt"))
            code = '<';
        else if (e == QLatin1String("gt"))
            code = '>';
        else if (e == QLatin1String("quot"))
            code = '"';
        else if (e == QLatin1String("apos"))
            code = '\'';
        else if (e == QLatin1String("nbsp"))
            code = ' ';
        // Zero, surrogates and values past Unicode's end stay as written: &copy; leaves code at 0,
        // and &#9999999; exceeds 0x10FFFF.
        if (code > 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF))
            out += QString::fromUcs4(&code, 1);
        else
            out += m.captured(0);
        last = m.capturedEnd();
    }
    out += t.midRef(last);
    out.replace(blanks, QStringLiteral(" "));
    QStringList lines = out.split(QLatin1Char('\n'));
    for (QString& l : lines) l = l.trimmed();
    out = lines.join(QLatin1Char('\n'));
    // Lines are trimmed by now; three or more newlines shrink to two, leaving at most one blank
    // line.
    out.replace(manyLines, QStringLiteral("\n\n"));
    return out.trimmed() + QLatin1Char('\n');
}
