#pragma once

#include "email_address_t.h"
#include "smtp_client_export.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

// One e-mail: subject, sender, direct (TO) and blind-copy (CCN) recipients
// and an HTML body. A copyable value that crosses queued connections; it is
// registered as the meta-type "email_message_t" when the library loads.
class LIBSMTP_SMTP_CLIENT_EXPORT email_message_t : public QObject {
    Q_OBJECT
public:
    explicit email_message_t(QObject* parent = nullptr);
    email_message_t(email_message_t const& other);
    email_message_t& operator=(email_message_t const& other);
    ~email_message_t() override;

    void setSubject(QString const& subject);
    void setSender(email_address_t const& sender);
    void setDestinationTO(QList<email_address_t> const& to);
    void setDestinationCCN(QList<email_address_t> const& ccn);  // blind copies: envelope only
    void setBody(QString const& html);

    QString const& getSubject() const;
    email_address_t const& getSender() const;
    QList<email_address_t> const& getDestinationTO() const;
    QList<email_address_t> const& getDestinationCCN() const;
    QString const& getBody() const;

private:
    QString subject_;
    email_address_t sender_;
    QList<email_address_t> to_;
    QList<email_address_t> ccn_;
    QString body_;
};

Q_DECLARE_METATYPE(email_message_t)
