#pragma once
// Shared by the fuzz targets: a property check that names what failed, and
// a logger that writes nothing (fuzzers run millions of inputs).
#include "classlogs.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#define FUZZ_REQUIRE(condition)                                                                                        \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);                     \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

// A value's JSON text with the members of every object in one order (by
// UTF-16 units), each scalar as Qt writes it. Qt 5.15 may write the keys of
// one object in another order after a round trip when they differ at a
// character beyond U+FFFF and at one of U+E000..U+FFFF (it orders keys by
// UTF-16 units in one place and by code points in another; such an object
// even fails contains() for some of its own keys, so members are taken by
// iteration): the members read back are the same, their order is not.
inline QByteArray fuzz_canonical_json(QJsonValue const& value) {
    if (value.isObject()) {
        QJsonObject const object = value.toObject();
        std::vector<std::pair<QString, QByteArray>> members;
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            members.emplace_back(it.key(), fuzz_canonical_json(it.value()));
        std::sort(members.begin(), members.end());
        QByteArray out = "{";
        for (auto const& member : members) {
            if (out.size() > 1) out += ',';
            out += fuzz_canonical_json(QJsonValue(member.first)) + ':' + member.second;
        }
        return out + '}';
    }
    if (value.isArray()) {
        QByteArray out = "[";
        for (QJsonValue const& element : value.toArray()) {
            if (out.size() > 1) out += ',';
            out += fuzz_canonical_json(element);
        }
        return out + ']';
    }
    QByteArray const wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

inline void fuzz_quiet_logs() {
    utility::logs::log_config_t config;
    config.stdoutEnabled = false;
    utility::logs::classlogs::getInstance()->configure(config);
}
