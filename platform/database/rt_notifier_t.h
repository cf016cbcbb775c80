#pragma once

#include "database_export.h"

#include <QJsonObject>
#include <QObject>

namespace database {
namespace realtime {

// Change notices of the realtime store (installation description, MQTT
// devices), emitted after a committed write of this or another process.
// The packet is {"table": "installation"|"devices", "origin": "local"|"external"}.
class LIBSMTP_DATABASE_EXPORT rt_notifier_t : public QObject {
    Q_OBJECT
public:
    explicit rt_notifier_t(QObject* parent = nullptr);
    ~rt_notifier_t() override;

signals:
    void onRealtimeChangeDatabase(const QJsonObject& packet);
};

}  // namespace realtime
}  // namespace database
