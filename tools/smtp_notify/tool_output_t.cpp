/*
 * Writes each line together with its line feed in one fwrite and flushes it. Text and fields are
 * escaped on the way, while outLine() passes its bytes on unchanged, so its caller must hand over
 * a finished line.
 */
#include "tool_output_t.h"

#include "output_escape_t.h"

#include "smtp_error_t.h"

#include <cstdio>

namespace {

void writeLine(std::FILE* stream, QByteArray const& line) {
    QByteArray const bytes = line + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

}  // namespace

void tool_output_t::out(QString const& text) { writeLine(stdout, output_escape_t::field(text)); }

void tool_output_t::outFields(QStringList const& fields) { writeLine(stdout, output_escape_t::fields(fields)); }

void tool_output_t::outLine(QByteArray const& line) { writeLine(stdout, line); }

void tool_output_t::err(QString const& text) {
    writeLine(stderr, QByteArrayLiteral("smtp-notify: ") + output_escape_t::field(text));
}

bool tool_output_t::hasControl(QString const& text) {
    // Tab, carriage return and line feed lie below 0x20, so text of several lines counts as
    // holding controls.
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return true;
    return false;
}

QString tool_output_t::errorName(int value) { return smtp_error_t::name(value); }
