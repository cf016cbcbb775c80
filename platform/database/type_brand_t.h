#pragma once

#include "database_export.h"

#include <QString>
#include <QtGlobal>

namespace database {
namespace definition {

// The installation's brand: a 32-bit type and its text.
class LIBSMTP_DATABASE_EXPORT type_brand_t {
public:
    static const type_brand_t PALUX;   // type 0, "PALUX"
    static const type_brand_t VARNEK;  // type 1, "VARNEK"
    static const type_brand_t SOLK;    // type 2, "SOLK"

    type_brand_t();  // PALUX
    type_brand_t(qint32 type, QString const& text);
    type_brand_t(type_brand_t const&) = default;
    type_brand_t& operator=(type_brand_t const&) = default;

    // "PALUX", "VARNEK" and "SOLK", in any letter case and with blanks
    // around them, give their brand; any other text ("unknown", "") gives PALUX.
    static type_brand_t getType(QString const& text);
    // True when the text names one of the three brands (as getType reads it).
    static bool isKnown(QString const& text);

    QString ToString() const;
    qint32 getTypeValue() const;

    bool operator==(type_brand_t const& other) const;
    bool operator!=(type_brand_t const& other) const;

private:
    qint32 type_;
    QString text_;
};

}  // namespace definition
}  // namespace database
