// Placeholder until the SQLite layer lands: opens nothing.
#include "database_t.h"

namespace database {

struct database_t::impl_t {
    QString path;
    QString error = QStringLiteral("not implemented");
    realtime::rt_store_t* realtime = nullptr;
    persistent::ps_store_t* persistent = nullptr;
};

database_t::database_t(QString const& path, QObject* parent) : QObject(parent), d(new impl_t) {
    d->path = path;
    d->realtime = new realtime::rt_store_t(this);
    d->persistent = new persistent::ps_store_t(this);
}
database_t::~database_t() { delete d; }
bool database_t::isOpen() const { return false; }
QString database_t::lastError() const { return d->error; }
QString database_t::path() const { return d->path; }
int database_t::schemaVersion() { return 1; }
realtime::rt_store_t* database_t::getRealtime() const { return d->realtime; }
persistent::ps_store_t* database_t::getPersistent() const { return d->persistent; }
bool database_t::storeSMTP(persistent::objects::ps_smtp_notify_t const&) { return false; }
QString database_t::addEmail(QString const&, QString const&) { return QString(); }
bool database_t::removeEmail(QString const&) { return false; }
bool database_t::setBrand(definition::type_brand_t const&) { return false; }
definition::type_brand_t database_t::getBrand() const { return definition::type_brand_t::PALUX; }
bool database_t::setInstallationDescription(QString const&) { return false; }
bool database_t::setMqttDevice(QString const&, QString const&, QString const&) { return false; }
bool database_t::removeMqttDevice(QString const&) { return false; }
void database_t::checkExternalChanges() {}

} // namespace database
