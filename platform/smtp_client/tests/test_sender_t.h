#pragma once
// Emits connect_login_send the way the engine does (a queued signal).

#include "email_message_t.h"

#include <QObject>

class test_sender_t : public QObject {
    Q_OBJECT
signals:
    void connect_login_send(email_message_t message);
};
