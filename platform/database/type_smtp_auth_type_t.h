#pragma once

#include "database_export.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace database {
namespace definition {
namespace smtp {

// How the SMTP client logs in. The texts are what the database stores and
// what the SMTP client accepts.
class LIBSMTP_DATABASE_EXPORT type_smtp_auth_type_t {
public:
    static const type_smtp_auth_type_t AUTO;   // "AUTO": the best mechanism the server offers; none without a user name
    static const type_smtp_auth_type_t PLAIN;  // "PLAIN"
    static const type_smtp_auth_type_t LOGIN;  // "LOGIN"
    static const type_smtp_auth_type_t CRAM_MD5;  // "CRAM-MD5"
    static const type_smtp_auth_type_t XOAUTH2;   // "XOAUTH2": the password holds the bearer token
    static const type_smtp_auth_type_t NONE;      // "NONE": no login

    type_smtp_auth_type_t(qint32 type, QString const& text);
    type_smtp_auth_type_t(type_smtp_auth_type_t const&) = default;
    type_smtp_auth_type_t& operator=(type_smtp_auth_type_t const&) = default;

    QString ToString() const;
    qint32 getTypeValue() const;

    static QStringList texts();
    static bool isValid(QString const& text);  // case-sensitive

    bool operator==(type_smtp_auth_type_t const& other) const;
    bool operator!=(type_smtp_auth_type_t const& other) const;

private:
    qint32 type_;
    QString text_;
};

}  // namespace smtp
}  // namespace definition
}  // namespace database
