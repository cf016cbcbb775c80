/*
 * Creates the installation table as a child of the table set, so the returned pointer lasts as
 * long as the set.
 */
#include "rt_tables_t.h"

namespace database {
namespace realtime {
namespace dbs {

rt_tables_t::rt_tables_t(QObject* parent) : QObject(parent), installation_(new rt_installation_t(this)) {}
rt_tables_t::~rt_tables_t() = default;
rt_installation_t* rt_tables_t::getInstallation() const { return installation_; }

}  // namespace dbs
}  // namespace realtime
}  // namespace database
