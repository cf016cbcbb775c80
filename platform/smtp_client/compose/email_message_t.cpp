/*
 * Carries the fields of one e-mail as a value: setters store what they get unchecked, getters
 * return references into the object, and copying or assigning takes over the five fields but
 * nothing of the QObject base.
 */
#include "email_message_t.h"

namespace {
// The message crosses queued connections from the engine; register it
// under its plain name as soon as the library is loaded.
const int email_message_type = qRegisterMetaType<email_message_t>("email_message_t");
const int email_address_type = qRegisterMetaType<email_address_t>("email_address_t");
}  // namespace

email_message_t::email_message_t(QObject* parent) : QObject(parent) {}
// The copy has no parent even if the source has one: a queued copy may be used in another thread,
// and a QObject must live in its parent's thread.
email_message_t::email_message_t(email_message_t const& o)
    : QObject(nullptr), subject_(o.subject_), sender_(o.sender_), to_(o.to_), ccn_(o.ccn_), body_(o.body_) {}
// The target keeps its own parent and connections.
email_message_t& email_message_t::operator=(email_message_t const& o) {
    subject_ = o.subject_;
    sender_ = o.sender_;
    to_ = o.to_;
    ccn_ = o.ccn_;
    body_ = o.body_;
    return *this;
}
email_message_t::~email_message_t() = default;

void email_message_t::setSubject(QString const& subject) { subject_ = subject; }
void email_message_t::setSender(email_address_t const& sender) { sender_ = sender; }
void email_message_t::setDestinationTO(QList<email_address_t> const& to) { to_ = to; }
void email_message_t::setDestinationCCN(QList<email_address_t> const& ccn) { ccn_ = ccn; }
void email_message_t::setBody(QString const& html) { body_ = html; }

// The returned references last only as long as the message, and a later setter or assignment
// changes what they show.
QString const& email_message_t::getSubject() const { return subject_; }
email_address_t const& email_message_t::getSender() const { return sender_; }
QList<email_address_t> const& email_message_t::getDestinationTO() const { return to_; }
QList<email_address_t> const& email_message_t::getDestinationCCN() const { return ccn_; }
QString const& email_message_t::getBody() const { return body_; }
