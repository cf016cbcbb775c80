#pragma once

#include "database_export.h"
#include "ps_notify_t.h"

#include <QObject>

namespace database {
namespace persistent {
namespace dbs {

// The table set of the persistent store.
class LIBSMTP_DATABASE_EXPORT ps_tables_t : public QObject {
    Q_OBJECT
public:
    explicit ps_tables_t(QObject* parent = nullptr);
    ~ps_tables_t() override;

    ps_notify_t* getNotify() const;  // never null

private:
    ps_notify_t* notify_;
};

}  // namespace dbs
}  // namespace persistent
}  // namespace database
