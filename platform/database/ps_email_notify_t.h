#pragma once

#include "database_export.h"
#include "topicbase_t.h"

#include <QList>
#include <QMetaType>

namespace database {
namespace persistent {
namespace objects {

// A stored recipient: an e-mail address and a description (the display
// name). A copyable value.
class LIBSMTP_DATABASE_EXPORT ps_email_notify_t : public database::base::topicbase_t {
    Q_OBJECT
public:
    ps_email_notify_t();
    ps_email_notify_t(QString const& address, QString const& description);
    ps_email_notify_t(ps_email_notify_t const& other);
    ps_email_notify_t& operator=(ps_email_notify_t const& other);
    ~ps_email_notify_t() override;

    QString getAddress() const;
    QString getDescription() const;
    void setAddress(QString const& address);
    void setDescription(QString const& description);

    bool operator==(ps_email_notify_t const& other) const;

private:
    QString address_;
    QString description_;
};

}  // namespace objects
}  // namespace persistent
}  // namespace database

Q_DECLARE_METATYPE(database::persistent::objects::ps_email_notify_t)
