#pragma once

#include "smtp_client_export.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

// An e-mail address with its display name. A copyable value: copying makes
// a fresh QObject (no parent) with the same texts.
class LIBSMTP_SMTP_CLIENT_EXPORT email_address_t : public QObject {
    Q_OBJECT
public:
    email_address_t();  // no parent, both texts empty
    email_address_t(QString const& address, QString const& name);
    email_address_t(email_address_t const& other);
    email_address_t& operator=(email_address_t const& other);
    ~email_address_t() override;

    QString const& getAddress() const;
    QString const& getName() const;

private:
    QString address_;
    QString name_;
};

Q_DECLARE_METATYPE(email_address_t)
