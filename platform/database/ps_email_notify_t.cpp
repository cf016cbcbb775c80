/*
 * Implements a recipient as a copyable value; copying is written out by hand because a QObject has
 * no copy operations of its own.
 */
#include "ps_email_notify_t.h"

namespace database {
namespace persistent {
namespace objects {

ps_email_notify_t::ps_email_notify_t() : topicbase_t(QStringLiteral("email")) {}
ps_email_notify_t::ps_email_notify_t(QString const& address, QString const& description)
    : topicbase_t(QStringLiteral("email")), address_(address), description_(description) {}
// A new member must be added here, in operator= and in operator==, or copies lose it unnoticed.
ps_email_notify_t::ps_email_notify_t(ps_email_notify_t const& o)
    : topicbase_t(o), address_(o.address_), description_(o.description_) {}
ps_email_notify_t& ps_email_notify_t::operator=(ps_email_notify_t const& o) {
    topicbase_t::operator=(o);
    address_ = o.address_;
    description_ = o.description_;
    return *this;
}
ps_email_notify_t::~ps_email_notify_t() = default;

QString ps_email_notify_t::getAddress() const { return address_; }
QString ps_email_notify_t::getDescription() const { return description_; }
void ps_email_notify_t::setAddress(QString const& v) { address_ = v; }
void ps_email_notify_t::setDescription(QString const& v) { description_ = v; }
// Compares the two texts exactly, case included, and leaves the topicbase_t part out.
bool ps_email_notify_t::operator==(ps_email_notify_t const& o) const {
    return address_ == o.address_ && description_ == o.description_;
}

}  // namespace objects
}  // namespace persistent
}  // namespace database
