#pragma once

#include "database_export.h"
#include "rt_installation_t.h"

#include <QObject>

namespace database {
namespace realtime {
namespace dbs {

// The table set of the realtime store.
class LIBSMTP_DATABASE_EXPORT rt_tables_t : public QObject {
    Q_OBJECT
public:
    explicit rt_tables_t(QObject* parent = nullptr);
    ~rt_tables_t() override;

    rt_installation_t* getInstallation() const;  // never null

private:
    rt_installation_t* installation_;
};

}  // namespace dbs
}  // namespace realtime
}  // namespace database
