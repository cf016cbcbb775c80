#pragma once
// Private: the texts of one email_message_t as a plain value, so that no
// QObject crosses to the worker thread.

#include "email_message_t.h"

#include <QString>
#include <QVector>

struct smtp_mail_t {
    struct mailbox_t {
        QString address;
        QString name;
    };
    QString subject;
    mailbox_t sender;
    QVector<mailbox_t> to;
    QVector<mailbox_t> ccn;
    QString html;

    static smtp_mail_t from(email_message_t const& m) {
        smtp_mail_t r;
        r.subject = m.getSubject();
        r.sender = {m.getSender().getAddress(), m.getSender().getName()};
        r.to.reserve(m.getDestinationTO().size());
        for (auto const& a : m.getDestinationTO()) r.to.push_back({a.getAddress(), a.getName()});
        r.ccn.reserve(m.getDestinationCCN().size());
        for (auto const& a : m.getDestinationCCN()) r.ccn.push_back({a.getAddress(), a.getName()});
        r.html = m.getBody();
        return r;
    }
};
