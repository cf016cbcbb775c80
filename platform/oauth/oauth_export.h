#pragma once
// Symbols are hidden by default; this marks the ones the library exports.
#define LIBSMTP_OAUTH_EXPORT __attribute__((visibility("default")))
