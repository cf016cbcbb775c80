/*
 * Maps brand texts to fixed pairs of number and text; getType falls back to PALUX, so only isKnown
 * tells a real PALUX from a text that was not recognised.
 */
#include "type_brand_t.h"

namespace database {
namespace definition {

const type_brand_t type_brand_t::PALUX(0, QStringLiteral("PALUX"));
const type_brand_t type_brand_t::VARNEK(1, QStringLiteral("VARNEK"));
const type_brand_t type_brand_t::SOLK(2, QStringLiteral("SOLK"));

// Repeats the PALUX values rather than copying the constant, so the result does not depend on that
// static being initialised first.
type_brand_t::type_brand_t() : type_(0), text_(QStringLiteral("PALUX")) {}
type_brand_t::type_brand_t(qint32 type, QString const& text) : type_(type), text_(text) {}

type_brand_t type_brand_t::getType(QString const& text) {
    QString const t = text.trimmed().toUpper();
    if (t == QLatin1String("VARNEK")) return VARNEK;
    if (t == QLatin1String("SOLK")) return SOLK;
    return PALUX;
}

bool type_brand_t::isKnown(QString const& text) {
    QString const t = text.trimmed().toUpper();
    return t == QLatin1String("PALUX") || t == QLatin1String("VARNEK") || t == QLatin1String("SOLK");
}

QString type_brand_t::ToString() const { return text_; }
qint32 type_brand_t::getTypeValue() const { return type_; }
// Both parts must match: type 0 with another text is not equal to PALUX.
bool type_brand_t::operator==(type_brand_t const& o) const { return type_ == o.type_ && text_ == o.text_; }
bool type_brand_t::operator!=(type_brand_t const& o) const { return !(*this == o); }

}  // namespace definition
}  // namespace database
