#pragma once

#include "database_export.h"
#include "ps_email_notify_t.h"
#include "ps_smtp_notify_t.h"

#include <QMap>
#include <QObject>
#include <QString>

namespace database {
namespace persistent {
namespace dbs {

// The notify table: the stored SMTP settings and recipients, as last read
// from the file. Owned by the database.
//
// Pointers handed out stay valid until the change that replaces them has
// been signalled and the event loop of the database's thread has run once
// more (replaced objects are released with deleteLater).
class LIBSMTP_DATABASE_EXPORT ps_notify_t : public QObject {
    Q_OBJECT
public:
    explicit ps_notify_t(QObject* parent = nullptr);
    ~ps_notify_t() override;

    // Never null: the defaults of ps_smtp_notify_t when nothing is stored.
    objects::ps_smtp_notify_t* getSMTP() const;
    // The recipients by key; keys sort in the order the recipients were added.
    QMap<QString, objects::ps_email_notify_t*> getEmails() const;
    // The recipient under the key, or null when there is none.
    objects::ps_email_notify_t* list_email(QString const& key) const;

    // Used by the database when it has read the file.
    void replace(objects::ps_smtp_notify_t const& smtp, QMap<QString, objects::ps_email_notify_t> const& emails);

private:
    struct impl_t;
    impl_t* d;
};

}  // namespace dbs
}  // namespace persistent
}  // namespace database
