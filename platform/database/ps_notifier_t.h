#pragma once

#include "database_export.h"

#include <QJsonObject>
#include <QObject>

namespace database {
namespace persistent {

// Change notices of the persistent store, emitted after a write has been
// committed, by this process or by another process writing the same file.
// The packet is {"table": "smtp"|"emails"|"brand", "origin": "local"|"external"}.
//   - SMTP settings stored:          onPersistentChangeNotifySMTP
//   - a recipient added or removed:  onPersistentChangeDatabase
//   - the brand set:                 onPersistentChangeDatabase
// A change by another process whose tables cannot be told apart gives both.
class LIBSMTP_DATABASE_EXPORT ps_notifier_t : public QObject {
    Q_OBJECT
public:
    explicit ps_notifier_t(QObject* parent = nullptr);
    ~ps_notifier_t() override;

signals:
    void onPersistentChangeDatabase(const QJsonObject& packet);
    void onPersistentChangeNotifySMTP(const QJsonObject& packet);
};

}  // namespace persistent
}  // namespace database
