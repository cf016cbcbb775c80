// Placeholder until the libcurl client lands: every call fails.
#include "smtp_client_t.h"

struct smtp_client_t::impl_t {
    QString error = QStringLiteral("not implemented");
};

smtp_client_t::smtp_client_t(QString const&, int, QString, QString const&, QObject* parent)
    : QObject(parent), d(std::make_shared<impl_t>()) {}
smtp_client_t::~smtp_client_t() = default;
void smtp_client_t::setCA(QString const&) {}
void smtp_client_t::setHost(QString const&) {}
void smtp_client_t::setPort(int) {}
void smtp_client_t::setUser(QString const&) {}
void smtp_client_t::setPassword(QString const&) {}
void smtp_client_t::setConnectionType(QString) {}
void smtp_client_t::setAuthMethod(QString) {}
bool smtp_client_t::test() { return false; }
int smtp_client_t::getErrorValue() const { return 1; }
QString const& smtp_client_t::getErrorMessage() const { return d->error; }
bool smtp_client_t::connect_login_send(email_message_t) { return false; }
