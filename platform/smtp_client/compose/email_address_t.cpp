/*
 * Keeps an address and a display name exactly as given, with no validation; no constructor sets a
 * parent, so whoever creates an object on the heap must also delete it.
 */
#include "email_address_t.h"

email_address_t::email_address_t() : QObject(nullptr) {}
email_address_t::email_address_t(QString const& address, QString const& name)
    : QObject(nullptr), address_(address), name_(name) {}
// A copy is a fresh QObject with the same texts.
email_address_t::email_address_t(email_address_t const& o) : QObject(nullptr), address_(o.address_), name_(o.name_) {}
// Only the texts are assigned, since QObject itself cannot be; parent and connections stay.
email_address_t& email_address_t::operator=(email_address_t const& o) {
    address_ = o.address_;
    name_ = o.name_;
    return *this;
}
email_address_t::~email_address_t() = default;

QString const& email_address_t::getAddress() const { return address_; }
QString const& email_address_t::getName() const { return name_; }
