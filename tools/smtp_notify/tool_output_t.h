#pragma once
// The lines smtp-notify writes and the checks its commands share. Every
// line is written whole and flushed at once (output and errors of one run
// interleave in their order), escaped as output_escape_t says unless it is
// made of escaped fields or JSON already.

#include <QByteArray>
#include <QString>
#include <QStringList>

class tool_output_t {
public:
    tool_output_t() = delete;

    // One line on standard output: text escaped.
    static void out(QString const& text);
    // One line of a list: the fields escaped, separated by tabs.
    static void outFields(QStringList const& fields);
    // One line on standard output as given (escaped fields, a JSON object).
    static void outLine(QByteArray const& line);
    // "smtp-notify: TEXT" on standard error, text escaped.
    static void err(QString const& text);

    // Whether text holds a C0 control character, DEL, or a line or paragraph
    // separator: refused in names, descriptions and secrets given to the tool.
    static bool hasControl(QString const& text);
    // The name of an smtp_client_t::SmtpError value ("LoginDenied"), or
    // "Error<value>" for one the enum does not list.
    static QString errorName(int value);
};
