/*
 * Builds the persistent store's notifier and tables as QObject children, so the parent deletes
 * them and the destructor has nothing to do.
 */
#include "ps_store_t.h"

namespace database {
namespace persistent {

ps_store_t::ps_store_t(QObject* parent)
    : QObject(parent), notifier_(new ps_notifier_t(this)), tables_(new dbs::ps_tables_t(this)) {}
ps_store_t::~ps_store_t() = default;
ps_notifier_t* ps_store_t::getNotifier() const { return notifier_; }
QPointer<dbs::ps_tables_t> ps_store_t::getDbs() const { return QPointer<dbs::ps_tables_t>(tables_); }

}  // namespace persistent
}  // namespace database
