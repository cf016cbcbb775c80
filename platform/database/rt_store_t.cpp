/*
 * Builds the realtime store's notifier and tables as QObject children; their lifetime ends with
 * the store, so neither is deleted by hand.
 */
#include "rt_store_t.h"

namespace database {
namespace realtime {

rt_store_t::rt_store_t(QObject* parent)
    : QObject(parent), notifier_(new rt_notifier_t(this)), tables_(new dbs::rt_tables_t(this)) {}
rt_store_t::~rt_store_t() = default;
rt_notifier_t* rt_store_t::getNotifier() const { return notifier_; }
QPointer<dbs::rt_tables_t> rt_store_t::getDbs() const { return QPointer<dbs::rt_tables_t>(tables_); }

}  // namespace realtime
}  // namespace database
