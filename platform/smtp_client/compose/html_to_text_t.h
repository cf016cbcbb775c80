#pragma once
// Private: the plain-text rendering of an HTML body, for the text part of a
// multipart/alternative message (mime_composer_t::htmlToText).
//
// The rules, applied as if one after the other:
//   1. comments <!-- ... --> are removed (an unclosed one stays as text);
//   2. script, style and head elements are removed with their content (the
//      start tag's name case-insensitive and ended by a non-word character;
//      the first end tag of the same name, blanks allowed before its ">");
//      an element without an end tag stays;
//   3. line breaks of the source are blanks;
//   4. <br>, <hr>, </p>, </div>, </tr>, </h1> to </h6>, </li> and </table>
//      (with any attributes) give a line break; </td> and </th> a blank;
//      any other tag, from "<" to the next ">", is removed;
//   5. entities &#N; (up to 7 digits), &#xH; (up to 6 hex digits), &amp;
//      &lt; &gt; &quot; &apos; and &nbsp; (a blank) are decoded once; one
//      naming no character (0, surrogates, beyond U+10FFFF, other names)
//      stays as written;
//   6. runs of blanks, tabs and carriage returns become one blank; every
//      line is trimmed; at most one empty line in a row; no empty lines at
//      either end; the text ends with one line feed.
// Each rule sees the text the previous one left, so a comment inside a tag
// name still joins the name (the results are those of the regular
// expressions the client used before: the golden fixtures under
// tests/data/html_to_text hold them). Unlike those, an unpaired surrogate
// is a character like any other (they matched nothing in such a text and
// left all of its markup in).
//
// One pass over the UTF-16 text for rules 2 to 4 and one over what remains
// for rules 5 and 6 (plus one for rule 1 when "<!--" occurs); time linear
// in the size, memory twice the size at most.

#include <QString>

class html_to_text_t {
public:
    static QString convert(QString const& html);
};
