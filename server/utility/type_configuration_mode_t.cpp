#include "type_configuration_mode_t.h"

namespace utility {

// Definition order fixes the indices: maxI is constant-initialised to 0
// before any dynamic initialisation, then http takes 0 and file takes 1.
int type_configuration_mode_t::maxI = 0;
const type_configuration_mode_t type_configuration_mode_t::http(QStringLiteral("http"));
const type_configuration_mode_t type_configuration_mode_t::file(QStringLiteral("file"));

// The post-increment stores the old counter value: with maxI at 2 the new mode gets 2 and maxI
// becomes 3.
type_configuration_mode_t::type_configuration_mode_t() : index(maxI++) {}

type_configuration_mode_t::type_configuration_mode_t(QString const& text) : index(maxI++), text(text) {}

// A copy takes over both index and text, so it reports the same Index() as its source and draws
// nothing from maxI.
type_configuration_mode_t::type_configuration_mode_t(type_configuration_mode_t const& other) = default;

type_configuration_mode_t& type_configuration_mode_t::operator=(type_configuration_mode_t const& other) = default;

type_configuration_mode_t::~type_configuration_mode_t() = default;

bool type_configuration_mode_t::operator==(type_configuration_mode_t const& other) const { return text == other.text; }

bool type_configuration_mode_t::operator!=(type_configuration_mode_t const& other) const { return !(*this == other); }

QString type_configuration_mode_t::ToString() const { return text; }

int type_configuration_mode_t::Index() const { return index; }

}  // namespace utility
