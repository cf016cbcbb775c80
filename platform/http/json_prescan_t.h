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
// is an array or an object. A key repeated with scalar values only is left
// to Qt (the last value wins). A text that is not JSON at all is left to Qt
// too, which refuses it. Each byte is looked at once; nesting is followed
// without recursion.

#include "http_export.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

class LIBSMTP_HTTP_EXPORT json_prescan_t {
public:
    json_prescan_t() = delete;

    // The offset of the first repeated key refused as above, or -1.
    static int repeatedContainerKey(QByteArray const& utf8);

    // QJsonDocument::fromJson(utf8, error) after the scan. A refused text
    // gives a null document and error->error QJsonParseError::IllegalValue
    // at the repeated key, as a malformed text would.
    static QJsonDocument parse(QByteArray const& utf8, QJsonParseError* error = nullptr);
};
