/*
 * Holds just construction and destruction; moc generates the bodies of the signals.
 */
#include "ps_notifier_t.h"

namespace database {
namespace persistent {

ps_notifier_t::ps_notifier_t(QObject* parent) : QObject(parent) {}
ps_notifier_t::~ps_notifier_t() = default;

}  // namespace persistent
}  // namespace database
