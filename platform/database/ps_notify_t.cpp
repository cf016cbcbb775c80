#include "ps_notify_t.h"

#include <QMutex>
#include <QMutexLocker>

namespace database {
namespace persistent {
namespace dbs {

struct ps_notify_t::impl_t {
    mutable QMutex mutex;
    objects::ps_smtp_notify_t* smtp = nullptr;
    QMap<QString, objects::ps_email_notify_t*> emails;
};

ps_notify_t::ps_notify_t(QObject* parent) : QObject(parent), d(new impl_t) {
    d->smtp = new objects::ps_smtp_notify_t();
    d->smtp->setParent(this);
}

ps_notify_t::~ps_notify_t() { delete d; }  // the objects are children

objects::ps_smtp_notify_t* ps_notify_t::getSMTP() const {
    QMutexLocker lock(&d->mutex);
    return d->smtp;
}

QMap<QString, objects::ps_email_notify_t*> ps_notify_t::getEmails() const {
    QMutexLocker lock(&d->mutex);
    return d->emails;
}

objects::ps_email_notify_t* ps_notify_t::list_email(QString const& key) const {
    QMutexLocker lock(&d->mutex);
    return d->emails.value(key, nullptr);
}

void ps_notify_t::replace(
    objects::ps_smtp_notify_t const& smtp, QMap<QString, objects::ps_email_notify_t> const& emails) {
    // The objects become children of this table, so they must live in its
    // thread, whichever thread calls.
    auto* newSmtp = new objects::ps_smtp_notify_t(smtp);
    newSmtp->moveToThread(thread());
    newSmtp->setParent(this);
    QMap<QString, objects::ps_email_notify_t*> newEmails;
    for (auto it = emails.cbegin(); it != emails.cend(); ++it) {
        auto* e = new objects::ps_email_notify_t(it.value());
        e->moveToThread(thread());
        e->setParent(this);
        newEmails.insert(it.key(), e);
    }
    objects::ps_smtp_notify_t* oldSmtp = nullptr;
    QMap<QString, objects::ps_email_notify_t*> oldEmails;
    {
        QMutexLocker lock(&d->mutex);
        oldSmtp = d->smtp;
        oldEmails = d->emails;
        d->smtp = newSmtp;
        d->emails = newEmails;
    }
    // Readers on other threads may still hold the old pointers: release
    // them from the event loop, not now.
    oldSmtp->deleteLater();
    for (auto* e : oldEmails) e->deleteLater();
}

}  // namespace dbs
}  // namespace persistent
}  // namespace database
