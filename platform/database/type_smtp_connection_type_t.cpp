/*
 * Holds the ways to connect to an SMTP server as pairs of number and text, with a list of texts
 * that isValid searches.
 */
#include "type_smtp_connection_type_t.h"

namespace database {
namespace definition {
namespace smtp {

const type_smtp_connection_type_t type_smtp_connection_type_t::TCP(0, QStringLiteral("TCP"));
const type_smtp_connection_type_t type_smtp_connection_type_t::STARTTLS(1, QStringLiteral("STARTTLS"));
const type_smtp_connection_type_t type_smtp_connection_type_t::SSL(2, QStringLiteral("SSL"));

type_smtp_connection_type_t::type_smtp_connection_type_t(qint32 type, QString const& text) : type_(type), text_(text) {}

QString type_smtp_connection_type_t::ToString() const { return text_; }
qint32 type_smtp_connection_type_t::getTypeValue() const { return type_; }

// Kept by hand beside the constants above; a text left out here is refused by isValid even if a
// constant carries it.
QStringList type_smtp_connection_type_t::texts() {
    return {QStringLiteral("TCP"), QStringLiteral("STARTTLS"), QStringLiteral("SSL")};
}
bool type_smtp_connection_type_t::isValid(QString const& text) { return texts().contains(text); }

// Compares number and text, since the public constructor accepts pairs that match no constant.
bool type_smtp_connection_type_t::operator==(type_smtp_connection_type_t const& o) const {
    return type_ == o.type_ && text_ == o.text_;
}
bool type_smtp_connection_type_t::operator!=(type_smtp_connection_type_t const& o) const { return !(*this == o); }

}  // namespace smtp
}  // namespace definition
}  // namespace database
