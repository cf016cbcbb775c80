#pragma once
// A linear scan of outside JSON text before Qt parses it.
//
// Qt 5.15's QJsonDocument::fromJson leaks the value it replaces when a key
// repeats in one object and that value is an array or an object (about 200
// bytes each time, without bound in a long-running host fed such texts).
// Every JSON text taken from outside (serve lines, HTTP answers, JSON files
// and texts of utility_t) goes through parse(), which refuses such a text as
// malformed before Qt sees it.
//
// Keys compare as Qt compares them: after unescaping ("b" and "\u0062" are
// one key). Refused: any key met twice in one object when one of its values
// is an array or an object; nesting deeper than maxDepth arrays and objects
// (Qt's tree costs tens of times the text's size for deep texts, and Qt
// itself goes to 1024); a text larger than the limit its caller names. A
// key repeated with scalar values only is left to Qt (the last value
// wins). A text that is not JSON at all is left to Qt too, which refuses
// it. Each byte is looked at once; nesting is followed without recursion;
// a refused text costs no more memory than maxDepth open containers.

#include "http_export.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

class LIBSMTP_HTTP_EXPORT json_prescan_t {
public:
    json_prescan_t() = delete;

    static constexpr int maxDepth = 64;

    // The offset of the first repeated key refused as above, or -1 (at any
    // depth).
    static int repeatedContainerKey(QByteArray const& utf8);

    // The offset where the text is refused as above (a repeated key, the
    // array or object opened past depth levels), or -1.
    static int refusedAt(QByteArray const& utf8, int depth = maxDepth);

    // QJsonDocument::fromJson(utf8, error) after the scan. A refused text
    // (as refusedAt, or longer than maxBytes when that is 0 or more) gives a
    // null document and error->error QJsonParseError::IllegalValue at the
    // place refused, as a malformed text would; no tree is built for it.
    static QJsonDocument parse(
        QByteArray const& utf8, QJsonParseError* error = nullptr, qint64 maxBytes = -1, int depth = maxDepth);
};
