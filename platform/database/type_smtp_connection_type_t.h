#pragma once

#include "database_export.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace database {
namespace definition {
namespace smtp {

// How the SMTP client reaches the server. The texts are what the database
// stores and what the SMTP client accepts.
class LIBSMTP_DATABASE_EXPORT type_smtp_connection_type_t {
public:
    static const type_smtp_connection_type_t TCP;       // "TCP": plain SMTP, no TLS
    static const type_smtp_connection_type_t STARTTLS;  // "STARTTLS": plain connect, TLS required by STARTTLS
    static const type_smtp_connection_type_t SSL;       // "SSL": implicit TLS from the first byte (SMTPS)

    type_smtp_connection_type_t(qint32 type, QString const& text);
    type_smtp_connection_type_t(type_smtp_connection_type_t const&) = default;
    type_smtp_connection_type_t& operator=(type_smtp_connection_type_t const&) = default;

    QString ToString() const;
    qint32 getTypeValue() const;

    // The accepted texts, in the order above.
    static QStringList texts();
    // True for exactly one of texts() (case-sensitive).
    static bool isValid(QString const& text);

    bool operator==(type_smtp_connection_type_t const& other) const;
    bool operator!=(type_smtp_connection_type_t const& other) const;

private:
    qint32 type_;
    QString text_;
};

}  // namespace smtp
}  // namespace definition
}  // namespace database
