#pragma once
// The text smtp-notify writes for people and line-based readers: lists,
// messages, errors and --log-level lines. Stored text comes from anyone who
// could write the database, so no character of it may move the cursor, end
// a line or split a field: every control character is escaped.
//
// A field is escaped as: line feed "\n", carriage return "\r", tab "\t",
// backslash "\\", and every other control character (U+0000..U+001F,
// U+007F, U+0080..U+009F), the line and paragraph separators U+2028,
// U+2029 and the bidirectional controls (U+202A..U+202E, U+2066..U+2069,
// U+200E, U+200F, U+061C) as "\u" with four lower-case hexadecimal digits
// ("\u001b" for ESC, "\u202e" for the right-to-left override). Everything
// else is written as UTF-8, unchanged.

#include <QByteArray>
#include <QString>
#include <QStringList>

class output_escape_t {
public:
    output_escape_t() = delete;

    static QByteArray field(QString const& text);
    // The fields escaped and joined by tabs: one line of a list.
    static QByteArray fields(QStringList const& fields);
};
