/*
 * Holds a device's type and serial, set at construction and afterwards changed only by assigning a
 * whole device. Each new device gives the base the topic "mqtt_device".
 */
#include "rt_object_installation_mqtt_device_t.h"

namespace database {
namespace realtime {
namespace objects {

rt_object_installation_mqtt_device_t::rt_object_installation_mqtt_device_t()
    : topicbase_t(QStringLiteral("mqtt_device")) {}
rt_object_installation_mqtt_device_t::rt_object_installation_mqtt_device_t(QString const& type, QString const& serial)
    : topicbase_t(QStringLiteral("mqtt_device")), type_(type), serial_(serial) {}
// rt_installation_t::replace() uses this copy to turn each value it receives into an object of its
// own. The copy has no parent until one is set.
rt_object_installation_mqtt_device_t::rt_object_installation_mqtt_device_t(
    rt_object_installation_mqtt_device_t const& o)
    : topicbase_t(o), type_(o.type_), serial_(o.serial_) {}
rt_object_installation_mqtt_device_t& rt_object_installation_mqtt_device_t::operator=(
    rt_object_installation_mqtt_device_t const& o) {
    topicbase_t::operator=(o);
    type_ = o.type_;
    serial_ = o.serial_;
    return *this;
}
rt_object_installation_mqtt_device_t::~rt_object_installation_mqtt_device_t() = default;

QString rt_object_installation_mqtt_device_t::getType() const { return type_; }
QString rt_object_installation_mqtt_device_t::getSerial() const { return serial_; }

}  // namespace objects
}  // namespace realtime
}  // namespace database
