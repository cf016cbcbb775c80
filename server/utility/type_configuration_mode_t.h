#pragma once
// Where the server takes its configuration from: "http" (the local
// configuration server) or "file". A mode's identity is its text; the index
// is only a construction serial number.
//
// Concurrency: the two predefined modes are built during static
// initialisation and read-only afterwards. maxI is a plain counter without a
// lock: construct modes only during start-up, on one thread.

#include "libsmtp_export.h"

#include <QString>

namespace utility {

class LIBSMTP_EXPORT type_configuration_mode_t {
public:
    // Counts default constructions and constructions from a text (copies do
    // not count). http and file are the first two, so they hold 0 and 1.
    static int maxI;
    static const type_configuration_mode_t http;  // "http", index 0
    static const type_configuration_mode_t file;  // "file", index 1

    type_configuration_mode_t();                              // empty text, next index
    explicit type_configuration_mode_t(QString const& text);  // next index
    type_configuration_mode_t(type_configuration_mode_t const& other);
    type_configuration_mode_t& operator=(type_configuration_mode_t const& other);
    ~type_configuration_mode_t();

    // Exact, case-sensitive comparison of the texts; indices are ignored.
    bool operator==(type_configuration_mode_t const& other) const;
    bool operator!=(type_configuration_mode_t const& other) const;

    QString ToString() const;
    int Index() const;

private:
    int index;
    QString text;
};

}  // namespace utility
