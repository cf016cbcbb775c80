#pragma once

#include "database_export.h"
#include "rt_object_installation_mqtt_device_t.h"

#include <QMap>
#include <QObject>

namespace database {
namespace realtime {
namespace dbs {

// The installation table: its description and its MQTT devices, as last
// read from the file. Pointers handed out follow the rule of ps_notify_t.
class LIBSMTP_DATABASE_EXPORT rt_installation_t : public QObject {
    Q_OBJECT
public:
    explicit rt_installation_t(QObject* parent = nullptr);
    ~rt_installation_t() override;

    QString getDescription() const;
    QMap<QString, objects::rt_object_installation_mqtt_device_t*> getMqttDevices() const;

    void replace(
        QString const& description, QMap<QString, objects::rt_object_installation_mqtt_device_t> const& devices);

private:
    struct impl_t;
    impl_t* d;
};

}  // namespace dbs
}  // namespace realtime
}  // namespace database
