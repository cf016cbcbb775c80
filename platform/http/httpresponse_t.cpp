#include "httpresponse_t.h"

#include "json_prescan_t.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <utility>

namespace {

// QJsonDocument holds only objects and arrays; wrapping the body in an array
// lets one parser accept every JSON text (RFC 8259 §2), scalars included.
// A body that is not exactly one JSON value gives Undefined.
QJsonValue parseJsonText(QByteArray const& body) {
    // Refused before the copy below: a hostile answer costs its own size.
    if (json_prescan_t::refusedAt(body) >= 0) return QJsonValue(QJsonValue::Undefined);
    QByteArray wrapped;
    wrapped.reserve(body.size() + 2);
    wrapped.append('[').append(body).append(']');
    QJsonParseError error{};
    QJsonDocument const doc = json_prescan_t::parse(wrapped, &error, -1, json_prescan_t::maxDepth + 1);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return QJsonValue(QJsonValue::Undefined);
    return doc.array().at(0);
}

}  // namespace

httpresponse_t::httpresponse_t()
    : error_(UsageError), status_(0), errorText_(QStringLiteral("no request made")), data_(QJsonValue::Undefined) {}

httpresponse_t::httpresponse_t(error_t error, long status, QString errorText, QByteArray body, bool keepBody)
    : error_(error), status_(status), errorText_(std::move(errorText)), data_(QJsonValue::Undefined) {
    if (error_ == NoError || keepBody) {
        body_ = std::move(body);
        data_ = parseJsonText(body_);
    }
}

int httpresponse_t::getError() const { return error_; }
QJsonValue httpresponse_t::getData() const { return data_; }
long httpresponse_t::getStatus() const { return status_; }
QString httpresponse_t::getErrorText() const { return errorText_; }
QByteArray httpresponse_t::getBody() const { return body_; }
