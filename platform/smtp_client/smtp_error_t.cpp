/*
 * Turns an error number into its enumerator's name through Qt's meta-object data.
 */
#include "smtp_error_t.h"

#include <QMetaEnum>

QString smtp_error_t::name(int value) {
    char const* key = QMetaEnum::fromType<SmtpError>().valueToKey(value);
    return key ? QString::fromLatin1(key) : QStringLiteral("Error%1").arg(value);
}
