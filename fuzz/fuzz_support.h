#pragma once
// Shared by the fuzz targets: a property check that names what failed, and
// a logger that writes nothing (fuzzers run millions of inputs).
#include "classlogs.h"

#include <cstdio>
#include <cstdlib>

#define FUZZ_REQUIRE(condition)                                                              \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

inline void fuzz_quiet_logs() {
    utility::logs::log_config_t config;
    config.stdoutEnabled = false;
    utility::logs::classlogs::getInstance()->configure(config);
}
