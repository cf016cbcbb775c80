#pragma once
// Standard input of smtp-notify, always read with a bound: nothing a
// command reads from it is ever kept beyond its limit.
//
// Lines (serve): feed() takes the bytes of each read(2); take() hands out
// complete lines (without their line feed) in order. A line longer than the
// limit (1 MiB by default) is reported once as soon as it passes the limit,
// and its bytes up to and including its line feed are dropped as they come;
// the line after it is read as usual. Each byte is looked at once, so lines
// are found in linear time whatever their length.
//
// Secrets (--password-stdin and the like): readSecret() reads the whole
// input, at most 16 KiB after one trailing CRLF or LF is removed (one
// only), and refuses a NUL byte or invalid UTF-8 rather than sending
// something other than what was given.
//
// Not thread-safe; one reader per input.

#include <QByteArray>
#include <QQueue>
#include <QString>

class stdin_reader_t {
public:
    static constexpr int defaultMaxLineBytes = 1024 * 1024;
    static constexpr int maxSecretBytes = 16 * 1024;

    explicit stdin_reader_t(int maxLineBytes = defaultMaxLineBytes);

    struct line_t {
        bool tooLong = false;  // a line over the limit; bytes empty
        QByteArray bytes;
    };

    // The bytes of one read.
    void feed(char const* data, int size);
    // No more bytes will come: a last line without line feed is complete.
    void finish();
    // The next complete line, or false when there is none yet.
    bool take(line_t* line);
    // Bytes held: complete lines not yet taken and the line being read.
    qint64 heldBytes() const { return held_ + partial_.size(); }

    enum secret_status_t { SecretOk, SecretTooLong, SecretNul, SecretInvalidUtf8, SecretReadError };
    // Reads fd to its end (at most maxBytes plus a line break and one byte
    // more: a longer input is refused without reading on).
    static secret_status_t readSecret(int fd, QString* secret, int maxBytes = maxSecretBytes);
    // The text for a refusal, naming what was refused (e.g. "--password-stdin").
    static QString secretError(secret_status_t status, QString const& what, int maxBytes = maxSecretBytes);

private:
    int maxLine_;
    QByteArray partial_;     // the line being read, never longer than maxLine_
    bool skipping_ = false;  // inside a line over the limit
    QQueue<line_t> lines_;
    qint64 held_ = 0;
};
