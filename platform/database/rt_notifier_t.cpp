/*
 * Passes the parent to QObject and keeps no state itself.
 */
#include "rt_notifier_t.h"

namespace database {
namespace realtime {

rt_notifier_t::rt_notifier_t(QObject* parent) : QObject(parent) {}
rt_notifier_t::~rt_notifier_t() = default;

}  // namespace realtime
}  // namespace database
