#pragma once
// Private: the outcome of one transfer (send or login test).

#include <QString>
#include <QStringList>

struct smtp_outcome_t {
    bool ok = false;          // what connect_login_send()/test() return
    int value = 0;            // smtp_client_t::SmtpError
    QString message;          // empty after a full success
    QStringList rejected;     // recipients the server refused
};
