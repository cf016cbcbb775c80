// utility_t's JSON path reads and updates on a hostile document and path.
// Input: path "\n" new value (one JSON text, or anything else for Null)
// "\n" document (JSON object or array; anything else is an empty object).
// Properties: nothing crashes; a read leaves its input unchanged; a failed
// update leaves its input exactly as it was; the result of every update is
// value that serialises to JSON text that reads back to the same text.
#include "fuzz_support.h"
#include "json_prescan_t.h"
#include "utility_t.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cstdint>
#include <cstdlib>

using utility::utility_t;

namespace {

// A value serialises to JSON text that reads back to the same text (inside
// an array so that scalars are JSON texts too). The text, not the value, is
// compared: Qt writes a double beyond 2^53 in integer notation and reads
// that back as an integer a few units away.
void requireValidJson(QJsonValue const& v) {
    QByteArray const text = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    QJsonParseError error{};
    QJsonDocument const back = QJsonDocument::fromJson(text, &error);
    FUZZ_REQUIRE(error.error == QJsonParseError::NoError && back.isArray() && back.array().size() == 1);
    // Members in another order only where Qt orders keys so (fuzz_canonical_json).
    FUZZ_REQUIRE(back.toJson(QJsonDocument::Compact) == text ||
                 fuzz_canonical_json(back.array().at(0)) == fuzz_canonical_json(v));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    QByteArray const input(reinterpret_cast<char const*>(data), static_cast<int>(size));
    int const nl1 = input.indexOf('\n');
    int const nl2 = nl1 < 0 ? -1 : input.indexOf('\n', nl1 + 1);
    QString const path = QString::fromUtf8(nl1 < 0 ? input : input.left(nl1));
    QJsonValue newValue = QJsonValue::Null;
    QJsonDocument document;
    if (nl1 >= 0) {
        QByteArray const valueText = nl2 < 0 ? input.mid(nl1 + 1) : input.mid(nl1 + 1, nl2 - nl1 - 1);
        // The harness parses outside text as the library does: Qt leaks on
        // what the pre-scan refuses.
        QJsonDocument const v = json_prescan_t::parse("[" + valueText + "]");
        if (v.isArray() && v.array().size() == 1) newValue = v.array().at(0);
    }
    if (nl2 >= 0) document = json_prescan_t::parse(input.mid(nl2 + 1));

    QJsonValue const original = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());

    QJsonValue value = original;
    utility_t::getJsonValue(value, path);
    FUZZ_REQUIRE(value == original);
    utility_t::getJsonObjValue(document.object(), path);

    if (utility_t::updateJsonValue(value, path, newValue))
        requireValidJson(value);
    else
        FUZZ_REQUIRE(value == original);

    QJsonDocument updated = document;
    if (utility_t::updateJsonValue(updated, path, newValue)) {
        FUZZ_REQUIRE(updated.isObject() || updated.isArray());
        requireValidJson(updated.isArray() ? QJsonValue(updated.array()) : QJsonValue(updated.object()));
    } else {
        FUZZ_REQUIRE(updated == document);
    }
    return 0;
}
