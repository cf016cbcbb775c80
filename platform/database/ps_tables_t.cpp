/*
 * Creates the notify table as a child of the table set, which deletes it through QObject
 * ownership.
 */
#include "ps_tables_t.h"

namespace database {
namespace persistent {
namespace dbs {

ps_tables_t::ps_tables_t(QObject* parent) : QObject(parent), notify_(new ps_notify_t(this)) {}
ps_tables_t::~ps_tables_t() = default;
ps_notify_t* ps_tables_t::getNotify() const { return notify_; }

}  // namespace dbs
}  // namespace persistent
}  // namespace database
