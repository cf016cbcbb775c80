#pragma once

#include "database_export.h"
#include "rt_notifier_t.h"
#include "rt_tables_t.h"

#include <QObject>
#include <QPointer>

namespace database {
namespace realtime {

// The realtime store: the installation and its MQTT devices.
class LIBSMTP_DATABASE_EXPORT rt_store_t : public QObject {
    Q_OBJECT
public:
    explicit rt_store_t(QObject* parent = nullptr);
    ~rt_store_t() override;

    rt_notifier_t* getNotifier() const;         // never null
    QPointer<dbs::rt_tables_t> getDbs() const;  // never empty

private:
    rt_notifier_t* notifier_;
    dbs::rt_tables_t* tables_;
};

}  // namespace realtime
}  // namespace database
