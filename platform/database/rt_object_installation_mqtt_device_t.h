#pragma once

#include "database_export.h"
#include "topicbase_t.h"

namespace database {
namespace realtime {
namespace objects {

// An MQTT device of the installation: its type (for example "localbroker")
// and its serial. A copyable value.
class LIBSMTP_DATABASE_EXPORT rt_object_installation_mqtt_device_t : public database::base::topicbase_t {
    Q_OBJECT
public:
    rt_object_installation_mqtt_device_t();
    rt_object_installation_mqtt_device_t(QString const& type, QString const& serial);
    rt_object_installation_mqtt_device_t(rt_object_installation_mqtt_device_t const& other);
    rt_object_installation_mqtt_device_t& operator=(rt_object_installation_mqtt_device_t const& other);
    ~rt_object_installation_mqtt_device_t() override;

    QString getType() const;
    QString getSerial() const;

private:
    QString type_;
    QString serial_;
};

}  // namespace objects
}  // namespace realtime
}  // namespace database
