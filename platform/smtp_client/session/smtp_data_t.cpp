#include "smtp_data_t.h"

QByteArray smtp_data_t::dotStuff(QByteArray const& message) {
    QByteArray out(dataSize(message), Qt::Uninitialized);
    char* o = out.data();
    forEachPiece(message.constData(), message.size(), [&](char const* d, qsizetype n, bool) {
        std::memcpy(o, d, size_t(n));
        o += n;
    });
    return out;
}

qsizetype smtp_data_t::dataSize(QByteArray const& message) {
    qsizetype size = 0;
    forEachPiece(message.constData(), message.size(), [&](char const*, qsizetype n, bool) { size += n; });
    return size;
}

qint64 smtp_data_t::messageSize(QByteArray const& message) {
    // What the server stores (RFC 1870 5): the lines as they go out, without
    // the dots stuffing adds and without the end line.
    qint64 size = 0;
    forEachPiece(message.constData(), message.size(), [&](char const* d, qsizetype n, bool inMessage) {
        if (inMessage || !(n == 1 && *d == '.')) size += n;
    });
    return size - 3;  // the end line ".\r\n"
}
