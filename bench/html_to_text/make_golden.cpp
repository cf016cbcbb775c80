// Writes the golden fixtures of the text rendering: for each case NAME.html
// (the HTML, UTF-8) and NAME.txt (its rendering by the reference, the
// client's regular expression passes before html_to_text_t, UTF-8). The
// cases are the three brand templates filled by getMessage and a corpus of
// edge cases. Also checks that the client's own rendering (mime_composer_t,
// compiled in) gives the same text for every case.
//
// Run: build/bench/html_to_text/make_golden platform/smtp_client/tests/data/html_to_text
#include "mime_composer_t.h"
#include "reference_html_to_text.h"

#include "ps_default_t.h"
#include "template_snmp_email_t.h"
#include "type_brand_t.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <utility>
#include <vector>

using database::definition::type_brand_t;
using database::persistent::ps_default_t;

namespace {

using case_t = std::pair<QString, QString>;  // name, HTML

// Renders each of the six messages with each of the three brands, 18 cases in all. The case names
// are made of the brand's lower-case name and the message's position, so a message inserted in the
// middle shifts the file names of those after it; append new ones at the end.
std::vector<case_t> templateCases() {
    std::vector<std::pair<QString, QString>> const messages{
        {QStringLiteral("Boiler alarm"), QStringLiteral("<p>Pressure low</p>")},
        {QStringLiteral("Door"), QStringLiteral("Front door open")},
        {QStringLiteral("Störung im Wohnzimmer – 温度 ✓"),
            QStringLiteral("<p>Grüße, ünïcødé ✓</p>\n<p>Zeile 2 &amp; mehr</p>")},
        {QStringLiteral("SMTP test"), QStringLiteral("This is a test to send email from your server ")},
        {QStringLiteral("Report"),
            QStringLiteral("<table><tr><th>Sensor</th><th>Value</th></tr><tr><td>Temp</td><td>21&nbsp;&deg;C</td></tr>"
                           "</table><ul><li>one</li><li>two</li></ul>")},
        {QStringLiteral("<b>Alarm</b> &amp; fault"),
            QStringLiteral("Line 1<br>Line 2<br/>\n\n\n<hr>Line 3 &#x2713; &#10003; &#128512;")},
    };
    std::vector<case_t> out;
    for (type_brand_t const* brand : {&type_brand_t::PALUX, &type_brand_t::VARNEK, &type_brand_t::SOLK}) {
        // The brand is state shared by the whole process, not an argument of getMessage, so it has
        // to be set before the template object is made and filled. The last brand of the list
        // stays set when the function returns.
        ps_default_t::getInstance()->setBrand(*brand);
        smtp_engine::template_snmp_email_t const t;
        // Starts again at 1 for each brand, so the same number means the same message in all
        // three.
        int n = 1;
        for (auto const& m : messages)
            out.emplace_back(QStringLiteral("template_%1_%2").arg(brand->ToString().toLower()).arg(n++),
                t.getMessage(m.first, m.second));
    }
    return out;
}

// Small inputs, each aimed at one rule of the rendering: comments, dropped blocks, breaks, cells,
// tags cut short, entities and blanks. No expected text stands here, because main takes it from
// the reference. The names become file names and must be unique, or a later case overwrites the
// files of an earlier one.
std::vector<case_t> edgeCases() {
    // Reads the bytes as UTF-8, which is why the characters beyond ASCII can be written as \x
    // escapes below.
    auto s = [](const char* utf8) { return QString::fromUtf8(utf8); };
    // Some inputs sit right on a limit: &#1114111; is the last Unicode code point and &#1114112;
    // the first number past it, while D800 and DFFF bound the surrogates, which are no characters.
    // In long_s_in_names the bytes c5 bf are the letter U+017F, which Unicode case folding equates
    // with s. Its literals are split after \xbf because a hex escape takes in every hex digit that
    // follows, and the c of "cript" would be one.
    return {
        {s("empty"), s("")},
        {s("whitespace_only"), s(" \n\t \r\n ")},
        {s("plain_text"), s("Hello world")},
        {s("text_line_breaks_are_blanks"), s("a\nb\r\nc\n\n\nd")},
        {s("comment"), s("a<!-- hidden -->b")},
        {s("comment_multiline"), s("a<!--\n<p>x</p>\n-->b")},
        {s("comment_unclosed"), s("a<!-- never closed <p>x</p>")},
        {s("comment_then_unclosed"), s("a<!--x-->b<!--c<br>d")},
        {s("comment_dashes"), s("a<!--->b-->c<!---->d<!-->e-->f")},
        {s("comment_builds_a_tag"), s("<scr<!-- x -->ipt>alert(1)</script>after")},
        {s("comment_hides_a_closer"), s("<script>x<!-- </script> -->y</script>z")},
        {s("script"), s("a<script type=\"text/javascript\">var x = '<p>';</script>b")},
        {s("style_upper_case"), s("a<STYLE>p{}</style >b")},
        {s("head"), s("<html><head><title>T</title></head><body>Body</body></html>")},
        {s("header_is_not_head"), s("<header>Top</header>x")},
        {s("scripts_is_not_script"), s("<scripts>keep</scripts>")},
        {s("script_unclosed"), s("a<script>never closed <b>bold</b>")},
        {s("script_closed_by_style"), s("a<script>x</style>y")},
        {s("script_closer_with_line_break"), s("a<script>x</script\n>y")},
        {s("script_closer_with_attribute"), s("a<script>x</script x>y</script>z")},
        {s("script_name_then_non_ascii"), s("<scriptä>x</script>y")},
        {s("script_nested"), s("<script><script>a</script>b</script>c")},
        {s("script_mixed_case"), s("<Script>x</SCRIPT>y")},
        {s("style_inside_head"), s("<head><style>a</style></head>b")},
        {s("head_unclosed"), s("<head><title>x</title><body>y</body>")},
        {s("closers_without_openers"), s("a</script>b</style>c</head>d")},
        {s("dropped_block_builds_a_break"), s("<b<style>x</style>r>after")},
        {s("breaks"), s("a<br>b<BR/>c<br class=x>d</p>e</P >f</div>g</tr>h</h1>i</h6>j</li>k</table>l<hr>m<hr/>n")},
        {s("not_breaks"), s("a<brx>b<hrx>c</h7>d</h12>e<p>f</pre>g</br>h</tra>i<h1>j")},
        {s("break_with_tab_and_line_break"), s("a<br\t/>b<br\n>c<hr\r\n>d")},
        {s("break_upper_case_attributes"), s("<BR CLEAR=ALL>x")},
        {s("cells"), s("<table><tr><td>a</td><td>b</td></tr><tr><th>c</th><TD>d</TD ></tr></table>")},
        {s("cell_closer_with_attribute"), s("a</td x>b")},
        {s("cells_adjacent"), s("a</td></td>b</th\t>c")},
        {s("list"), s("<ul><li>one</li><li>two</li></ul><ol><li>three</li></ol>")},
        {s("nested_divs"), s("<div><div><div>x</div></div></div>y")},
        {s("gt_inside_attribute"), s("<a href=\"x>y\">link</a>")},
        {s("lone_lt"), s("a < b")},
        {s("lt_then_gt_in_text"), s("a < b > c")},
        {s("lone_gt"), s("a > b")},
        {s("doubled_brackets"), s("<<b>>x")},
        {s("lt_inside_tag_then_break"), s("<a <br> b>c")},
        {s("cell_closer_across_a_break"), s("</td<br>>x")},
        {s("break_inside_attribute"), s("<img alt=\"<br>\">x")},
        {s("attribute_with_line_break"), s("<img alt=\"a\nb\">c<p\r\nclass=x>d</p\r\n>e")},
        {s("tag_unclosed_at_end"), s("text <b")},
        {s("declarations"), s("<?xml version=\"1.0\"?><!DOCTYPE html><p>x</p><![CDATA[ a < b ]]>c")},
        {s("entities_named"), s("&amp; &lt; &gt; &quot; &apos; &nbsp;|")},
        {s("entities_numeric"), s("&#65;&#x41;&#X41;&#0065;&#128512;&#x1F600;&#xAbC;")},
        {s("entities_invalid"), s("&#0; &#xD800; &#xDFFF; &#1114111; &#1114112; &#x110000; &#12345678; &#x1234567; "
                                  "&unknown; &AMP; &amp &#x; &#; &a1; &deg;")},
        {s("entities_whitespace"), s("a&#10;b&#9;c&#13;d&#32;&#32;e&#160;f&nbsp;&nbsp;g&#10;&#10;&#10;&#10;h")},
        {s("entity_decoded_once"), s("&amp;lt;b&amp;gt; &lt;p&gt;")},
        {s("entity_joined_by_tag_removal"), s("&am<b></b>p; &#6<i>5</i>;")},
        {s("entities_after_ampersands"), s("&&amp; &abc&amp; &#&#65; &#x&#x42;")},
        {s("blanks_collapse"), s("a  \t b\r\rc \t")},
        {s("unicode_spaces"), s("\xc2\xa0 a \xe3\x80\x80 b \xc2\xa0\n<br>\xe2\x80\xa8x\xe2\x80\xa8<br>\x0b y \x0c<br>"
                                "\xc2\x85z\xc2\x85")},
        {s("blank_lines_at_most_one"), s("a<br><br><br><br>b<br><br>c<br>d")},
        {s("blank_lines_with_blanks"), s("a<br> <br>\t<br>&nbsp;<br>&#160;<br>b")},
        {s("leading_and_trailing_breaks"), s("<br><br>x<br><br>")},
        {s("many_words"), s("word ").repeated(200)},
        {s("long_s_in_names"), s("<\xc5\xbf"
                                 "cript>x</script>y<script>z</\xc5\xbf"
                                 "cript>w<\xc5\xbf"
                                 "tyle>q</STYLE>r")},
        {s("gt_after_a_break_or_cell"), s("<br>a > b</td>c > d<p>e > f")},
        {s("longer_name_then_closer"), s("<headers>a</head>b<scripted>c</script>d")},
        {s("cell_end_not_scanned_again"), s("a</td </td> >b")},
        {s("non_bmp"), s("\xf0\x9f\x98\x80 text \xf0\x9f\x98\x80<br>\xf0\x9f\x98\x80")},
    };
}

// True only if the file opened and took all the bytes; on an error write() returns -1, which never
// equals a size. Empty content passes as 0 == 0 and leaves an empty file, as the case "empty"
// needs for its HTML. Truncating removes the tail of a longer earlier version.
bool write(QString const& path, QByteArray const& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A wrong call ends with 2, which keeps it apart from 1, the code for a failed write or a
    // differing rendering.
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_golden FOLDER\n");
        return 2;
    }
    QDir const out(QString::fromLocal8Bit(argv[1]));
    // Creates missing parent folders as well, and also succeeds when the folder is already there.
    if (!QDir().mkpath(out.path())) return 1;
    std::vector<case_t> all = templateCases();
    // The temporary vector lives until the loop ends, so its strings can be moved out instead of
    // copied.
    for (auto& c : edgeCases()) all.push_back(std::move(c));
    int differ = 0;
    for (auto const& c : all) {
        // This text is what goes into the .txt file. The client's own rendering is only compared
        // with it and never written, so a change in the client can't alter the fixtures.
        QString const text = reference_html_to_text(c.second);
        if (mime_composer_t::htmlToText(c.second) != text) {
            std::fprintf(stderr, "the client's rendering differs: %s\n", qPrintable(c.first));
            // Counted without stopping: one run names every differing case and still writes all
            // the fixtures.
            ++differ;
        }
        // A lone surrogate in a QString has no UTF-8 form and would be stored as a replacement
        // character. The .html file would then hold other HTML than the one rendered here, so the
        // run stops before writing this case; the files of earlier cases stay.
        if (QString::fromUtf8(c.second.toUtf8()) != c.second) {
            std::fprintf(stderr, "not UTF-8 clean: %s\n", qPrintable(c.first));
            return 1;
        }
        // The .txt file is written only if the .html file was, and the first failure ends the run.
        if (!write(out.filePath(c.first + QStringLiteral(".html")), c.second.toUtf8()) ||
            !write(out.filePath(c.first + QStringLiteral(".txt")), text.toUtf8()))
            return 1;
    }
    std::printf(
        "%zu cases written to %s, %d differ from the client's rendering\n", all.size(), qPrintable(out.path()), differ);
    // With 1 from a difference, unlike the earlier returns of 1, the set of fixtures is complete;
    // the line printed above tells how many cases differ.
    return differ ? 1 : 0;
}
