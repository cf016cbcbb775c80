#pragma once

#include "database_export.h"
#include "topicbase_t.h"

#include <QMetaType>

namespace database {
namespace persistent {
namespace objects {

// A set of SMTP settings. A copyable value.
class LIBSMTP_DATABASE_EXPORT ps_smtp_notify_t : public database::base::topicbase_t {
    Q_OBJECT
public:
    // The defaults, used when nothing is stored: server "localhost", port
    // 25, no user name and password, connection "TCP", authentication
    // "AUTO", no sender address.
    ps_smtp_notify_t();
    ps_smtp_notify_t(QString const& server, int port, QString const& username, QString const& password,
        QString const& connType, QString const& authType);
    ps_smtp_notify_t(ps_smtp_notify_t const& other);
    ps_smtp_notify_t& operator=(ps_smtp_notify_t const& other);
    ~ps_smtp_notify_t() override;

    QString getServer() const;
    int getPort() const;
    QString getUsername() const;
    QString getPassword() const;
    QString getConnType() const;
    QString getAuthType() const;
    // The sender address of the notifications; empty: the user name, when
    // that is an address (otherwise notifications cannot be sent).
    QString getSender() const;

    void setServer(QString const& server);
    void setPort(int port);
    void setUsername(QString const& username);
    void setPassword(QString const& password);
    void setConnType(QString const& connType);
    void setAuthType(QString const& authType);
    void setSender(QString const& sender);

    bool operator==(ps_smtp_notify_t const& other) const;
    bool operator!=(ps_smtp_notify_t const& other) const { return !(*this == other); }

private:
    QString server_;
    int port_ = 25;
    QString username_;
    QString password_;
    QString connType_;
    QString authType_;
    QString sender_;
};

}  // namespace objects
}  // namespace persistent
}  // namespace database

Q_DECLARE_METATYPE(database::persistent::objects::ps_smtp_notify_t)
