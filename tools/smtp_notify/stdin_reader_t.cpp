/*
 * Splits a byte stream into lines under a size limit and, apart from that, reads one secret whole
 * under its own limit. feed() gathers bytes in partial_ and queues finished lines, finish()
 * releases a last line without a line feed, and take() hands them out in order. held_ counts the
 * queued bytes, so it must change with each enqueue and dequeue. readSecret() is static and
 * touches none of this state.
 */
#include "stdin_reader_t.h"

#include <QTextCodec>

#include <cerrno>
#include <cstring>
#include <unistd.h>

stdin_reader_t::stdin_reader_t(int maxLineBytes) : maxLine_(maxLineBytes > 0 ? maxLineBytes : defaultMaxLineBytes) {}

void stdin_reader_t::feed(char const* data, int size) {
    char const* p = data;
    char const* const end = data + size;
    while (p < end) {
        char const* const nl = static_cast<char const*>(std::memchr(p, '\n', size_t(end - p)));
        char const* const stop = nl ? nl : end;
        if (!skipping_) {
            qint64 const room = qint64(maxLine_) - partial_.size();
            // A line of exactly maxLine_ bytes still passes: with a limit of 10 and 8 bytes
            // gathered, room is 2, so two more fit and a third makes the line too long.
            if (stop - p > room) {
                // Over the limit: report it now, not at its end (which may never come).
                partial_.clear();
                partial_.squeeze();
                skipping_ = true;
                lines_.enqueue(line_t{true, QByteArray()});
            } else {
                partial_.append(p, int(stop - p));
            }
        }
        if (!nl) break;
        if (!skipping_) {
            held_ += partial_.size();
            lines_.enqueue(line_t{false, partial_});
            partial_.clear();
        }
        // The line feed ends an oversized line too; without this reset the lines after it would be
        // dropped as well.
        skipping_ = false;
        p = nl + 1;
    }
}

void stdin_reader_t::finish() {
    if (!skipping_ && !partial_.isEmpty()) {
        held_ += partial_.size();
        lines_.enqueue(line_t{false, partial_});
    }
    partial_.clear();
    skipping_ = false;
}

bool stdin_reader_t::take(line_t* line) {
    if (lines_.isEmpty()) return false;
    *line = lines_.dequeue();
    held_ -= line->bytes.size();
    return true;
}

stdin_reader_t::secret_status_t stdin_reader_t::readSecret(int fd, QString* secret, int maxBytes) {
    secret->clear();
    // The secret, its line break and one byte more, which tells "too long".
    int const limit = maxBytes + 3;
    // With the default of 16,384 the buffer holds 16,387 bytes. The longest accepted input, secret
    // and CRLF, is 16,386; a full buffer keeps at least 16,385 after the break is removed and is
    // refused.
    QByteArray bytes(limit, '\0');
    int got = 0;
    while (got < limit) {
        ssize_t const n = ::read(fd, bytes.data() + got, size_t(limit - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SecretReadError;
        if (n == 0) break;
        got += int(n);
    }
    bytes.truncate(got);
    if (bytes.endsWith("\r\n"))
        bytes.chop(2);
    else if (bytes.endsWith('\n'))
        bytes.chop(1);
    if (bytes.size() > maxBytes) return SecretTooLong;
    if (bytes.contains('\0')) return SecretNul;
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
    QString const text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    // remainingChars catches a sequence cut off at the end of the input, such as a lone 0xC3,
    // which is not counted as invalid.
    if (state.invalidChars > 0 || state.remainingChars > 0) return SecretInvalidUtf8;
    *secret = text;
    return SecretOk;
}

QString stdin_reader_t::secretError(secret_status_t status, QString const& what, int maxBytes) {
    switch (status) {
    case SecretOk: return QString();
    case SecretTooLong:
        return maxBytes % 1024 == 0 ? QStringLiteral("%1: longer than %2 KiB").arg(what).arg(maxBytes / 1024)
                                    : QStringLiteral("%1: longer than %2 bytes").arg(what).arg(maxBytes);
    case SecretNul: return QStringLiteral("%1: holds a NUL byte").arg(what);
    case SecretInvalidUtf8: return QStringLiteral("%1: not UTF-8").arg(what);
    case SecretReadError: break;
    }
    return QStringLiteral("%1: standard input cannot be read").arg(what);
}
