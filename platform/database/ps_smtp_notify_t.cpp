/*
 * Holds SMTP settings as a value that can be copied and compared, although its base is a topic
 * object. The getters return copies and the setters store what they are given, without checking it
 * or announcing the change. Copying, assignment and comparison each list the fields by hand, so a
 * new field must be added to all three.
 */
#include "ps_smtp_notify_t.h"

namespace database {
namespace persistent {
namespace objects {

ps_smtp_notify_t::ps_smtp_notify_t()
    : topicbase_t(QStringLiteral("smtp")), server_(QStringLiteral("localhost")), port_(25),
      connType_(QStringLiteral("TCP")), authType_(QStringLiteral("AUTO")) {}

// The sender address is not a parameter and starts empty; setSender() fills it afterwards. The
// port is taken without a range check.
ps_smtp_notify_t::ps_smtp_notify_t(QString const& server, int port, QString const& username, QString const& password,
    QString const& connType, QString const& authType)
    : topicbase_t(QStringLiteral("smtp")), server_(server), port_(port), username_(username), password_(password),
      connType_(connType), authType_(authType) {}

// The base is copied explicitly, so the topic comes from the other object. A field missing from
// this list would compile and silently keep its default in the copy.
ps_smtp_notify_t::ps_smtp_notify_t(ps_smtp_notify_t const& o)
    : topicbase_t(o), server_(o.server_), port_(o.port_), username_(o.username_), password_(o.password_),
      connType_(o.connType_), authType_(o.authType_), sender_(o.sender_) {}

ps_smtp_notify_t& ps_smtp_notify_t::operator=(ps_smtp_notify_t const& o) {
    topicbase_t::operator=(o);
    server_ = o.server_;
    port_ = o.port_;
    username_ = o.username_;
    password_ = o.password_;
    connType_ = o.connType_;
    authType_ = o.authType_;
    sender_ = o.sender_;
    return *this;
}

ps_smtp_notify_t::~ps_smtp_notify_t() = default;

QString ps_smtp_notify_t::getServer() const { return server_; }
int ps_smtp_notify_t::getPort() const { return port_; }
QString ps_smtp_notify_t::getUsername() const { return username_; }
QString ps_smtp_notify_t::getPassword() const { return password_; }
QString ps_smtp_notify_t::getConnType() const { return connType_; }
QString ps_smtp_notify_t::getAuthType() const { return authType_; }
QString ps_smtp_notify_t::getSender() const { return sender_; }

void ps_smtp_notify_t::setServer(QString const& v) { server_ = v; }
void ps_smtp_notify_t::setPort(int v) { port_ = v; }
void ps_smtp_notify_t::setUsername(QString const& v) { username_ = v; }
void ps_smtp_notify_t::setPassword(QString const& v) { password_ = v; }
void ps_smtp_notify_t::setConnType(QString const& v) { connType_ = v; }
void ps_smtp_notify_t::setAuthType(QString const& v) { authType_ = v; }
void ps_smtp_notify_t::setSender(QString const& v) { sender_ = v; }

// Compares the seven settings and leaves out the base part. A change of the sender alone already
// makes two values unequal.
bool ps_smtp_notify_t::operator==(ps_smtp_notify_t const& o) const {
    return server_ == o.server_ && port_ == o.port_ && username_ == o.username_ && password_ == o.password_ &&
           connType_ == o.connType_ && authType_ == o.authType_ && sender_ == o.sender_;
}

}  // namespace objects
}  // namespace persistent
}  // namespace database
