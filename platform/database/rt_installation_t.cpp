/*
 * Keeps the installation's description and devices behind one mutex, and swaps both together when
 * new data arrives. Readers get a copy of the map, but its pointers still refer to objects this
 * table owns.
 */
#include "rt_installation_t.h"

#include <QMutex>
#include <QMutexLocker>

namespace database {
namespace realtime {
namespace dbs {

struct rt_installation_t::impl_t {
    mutable QMutex mutex;
    QString description;
    QMap<QString, objects::rt_object_installation_mqtt_device_t*> devices;
};

rt_installation_t::rt_installation_t(QObject* parent) : QObject(parent), d(new impl_t) {}
rt_installation_t::~rt_installation_t() { delete d; }  // the devices are children

QString rt_installation_t::getDescription() const {
    QMutexLocker lock(&d->mutex);
    return d->description;
}

QMap<QString, objects::rt_object_installation_mqtt_device_t*> rt_installation_t::getMqttDevices() const {
    QMutexLocker lock(&d->mutex);
    return d->devices;
}

void rt_installation_t::replace(
    QString const& description, QMap<QString, objects::rt_object_installation_mqtt_device_t> const& devices) {
    QMap<QString, objects::rt_object_installation_mqtt_device_t*> fresh;
    for (auto it = devices.cbegin(); it != devices.cend(); ++it) {
        // A child must live in this table's thread, whichever thread calls.
        auto* dev = new objects::rt_object_installation_mqtt_device_t(it.value());
        // The move must come before setParent(): Qt moves no object that has a parent, and accepts
        // no parent living in another thread.
        dev->moveToThread(thread());
        dev->setParent(this);
        fresh.insert(it.key(), dev);
    }
    QMap<QString, objects::rt_object_installation_mqtt_device_t*> old;
    {
        // The lock covers only the swap; the new devices are built before it, so readers wait
        // briefly.
        QMutexLocker lock(&d->mutex);
        d->description = description;
        old = d->devices;
        d->devices = fresh;
    }
    // Deletion waits for the event loop of the table's thread, since readers may still hold these
    // pointers.
    for (auto* dev : old) dev->deleteLater();
}

}  // namespace dbs
}  // namespace realtime
}  // namespace database
