#pragma once

#include "database_export.h"
#include "type_brand_t.h"

#include <QMutex>

namespace database {
namespace persistent {

// The process-wide defaults of the installation: its brand. Holds the
// brand stored in the database opened last (PALUX before any database is
// open) and follows its changes. Any thread may read it.
class LIBSMTP_DATABASE_EXPORT ps_default_t {
public:
    static ps_default_t* getInstance();

    definition::type_brand_t getBrand() const;
    // Used by the database; a host changes the brand with database_t::setBrand().
    void setBrand(definition::type_brand_t const& brand);

private:
    ps_default_t();
    mutable QMutex mutex_;
    definition::type_brand_t brand_;
};

}  // namespace persistent
}  // namespace database
