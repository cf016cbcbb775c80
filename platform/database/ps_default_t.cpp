/*
 * Keeps one brand value for the whole process behind a mutex, so that setBrand() and getBrand()
 * may run on different threads.
 */
#include "ps_default_t.h"

#include <QMutexLocker>

namespace database {
namespace persistent {

ps_default_t::ps_default_t() : brand_(definition::type_brand_t::PALUX) {}

ps_default_t* ps_default_t::getInstance() {
    static ps_default_t* const instance = new ps_default_t();  // lives until the process ends
    return instance;
}

definition::type_brand_t ps_default_t::getBrand() const {
    QMutexLocker lock(&mutex_);
    // The copy is made before the lock is released.
    return brand_;
}

void ps_default_t::setBrand(definition::type_brand_t const& brand) {
    QMutexLocker lock(&mutex_);
    brand_ = brand;
}

}  // namespace persistent
}  // namespace database
