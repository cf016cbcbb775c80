#pragma once
// An SMTP client on libcurl.
//
// Settings: set them before a send; each send or test() uses the settings
// of the moment it starts. Threads: create, configure and call the client
// on one thread (the thread it lives in).
//
// connect_login_send() runs in one of two ways:
//   - invoked through a signal (a queued connection from the engine): the
//     message is handed to the client's worker thread and the call returns
//     true at once. Transfers run one at a time, in order. Each finished
//     transfer emits delivered() and, on failure, smtpError(), queued to the
//     client's thread, and a failure is logged at level 2.
//   - called directly: it blocks until the exchange is over and returns
//     its outcome; getErrorValue()/getErrorMessage() describe it.
// A client released (deleteLater or delete) while transfers run does not
// wait for them: they are still delivered or logged as failed, but no
// signal is emitted for them.
//
// The password is never logged and never appears in an error text.

#include "email_message_t.h"
#include "smtp_client_export.h"

#include <QObject>
#include <QString>

#include <memory>

class LIBSMTP_SMTP_CLIENT_EXPORT smtp_client_t : public QObject {
    Q_OBJECT
public:
    // Error values: see the table in smtp_client_t.cpp's companion below.
    enum SmtpError {
        NoError = 0,
        // The complete, documented table is kept here by the implementation.
    };
    Q_ENUM(SmtpError)

    // host, port, connection type text ("TCP", "STARTTLS", "SSL"), and the
    // name the client gives in EHLO (empty: this machine's host name).
    smtp_client_t(QString const& host, int port, QString connectionType, QString const& clientName,
                  QObject* parent = nullptr);
    ~smtp_client_t() override;

    void setCA(QString const& path);
    void setHost(QString const& host);
    void setPort(int port);
    void setUser(QString const& user);
    void setPassword(QString const& password);
    void setConnectionType(QString connectionType);
    void setAuthMethod(QString authMethod);

    // Connects (with STARTTLS where configured) and logs in, without sending.
    bool test();

    int getErrorValue() const;
    QString const& getErrorMessage() const;

public slots:
    bool connect_login_send(email_message_t message);

signals:
    void smtpError(smtp_client_t::SmtpError e);
    // One per finished asynchronous transfer.
    void delivered(bool ok, int errorValue, QString const& errorMessage);

private:
    struct impl_t;
    std::shared_ptr<impl_t> d;
};
