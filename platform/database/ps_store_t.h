#pragma once

#include "database_export.h"
#include "ps_notifier_t.h"
#include "ps_tables_t.h"

#include <QObject>
#include <QPointer>

namespace database {
namespace persistent {

// The persistent store: SMTP settings, recipients and brand.
class LIBSMTP_DATABASE_EXPORT ps_store_t : public QObject {
    Q_OBJECT
public:
    explicit ps_store_t(QObject* parent = nullptr);
    ~ps_store_t() override;

    ps_notifier_t* getNotifier() const;         // never null
    QPointer<dbs::ps_tables_t> getDbs() const;  // never empty

private:
    ps_notifier_t* notifier_;
    dbs::ps_tables_t* tables_;
};

}  // namespace persistent
}  // namespace database
