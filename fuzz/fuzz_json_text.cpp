// QStringToQJsonObject and readFromFile on hostile bytes.
// Properties: nothing crashes; both give an object (possibly empty) that
// serialises to JSON and reads back the same; a file that holds a JSON
// object (up to its first NUL byte, invalid UTF-8 made U+FFFD) reads as
// that object, and one the pre-scan refuses reads as an empty object.
// Qt's own JSON text never holds a repeated key: the pre-scan lets it pass.
#include "fuzz_support.h"
#include "json_prescan_t.h"
#include "utility_t.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

using utility::utility_t;

namespace {

// Compared as text: see fuzz_json_path.cpp on doubles beyond 2^53; members
// in another order only where Qt orders keys so (fuzz_canonical_json).
void requireRoundTrip(QJsonObject const& object) {
    QByteArray const text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    QJsonParseError error{};
    QJsonDocument const back = QJsonDocument::fromJson(text, &error);
    FUZZ_REQUIRE(error.error == QJsonParseError::NoError && back.isObject());
    FUZZ_REQUIRE(back.toJson(QJsonDocument::Compact) == text ||
                 fuzz_canonical_json(back.object()) == fuzz_canonical_json(object));
    FUZZ_REQUIRE(json_prescan_t::repeatedContainerKey(text) < 0);
}

QTemporaryDir* scratch;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_logs();
    scratch = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/fuzz_json_text-XXXXXX"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    QByteArray const bytes(reinterpret_cast<char const*>(data), static_cast<int>(size));

    requireRoundTrip(utility_t::QStringToQJsonObject(QString::fromUtf8(bytes)));
    requireRoundTrip(utility_t::QStringToQJsonObject(QString::fromLatin1(bytes)));

    QString const path = scratch->filePath(QStringLiteral("input.json"));
    {
        QFile f(path);
        FUZZ_REQUIRE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_REQUIRE(f.write(bytes) == bytes.size());
    }
    QJsonObject const read = utility_t::readFromFile(path);
    requireRoundTrip(read);
    int const nul = bytes.indexOf('\0');
    // Invalid UTF-8 reads as U+FFFD, as QString::fromUtf8 makes it.
    QByteArray const fileText = QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul)).toUtf8();
    if (json_prescan_t::refusedAt(fileText) >= 0) {
        FUZZ_REQUIRE(read.isEmpty());
        return 0;
    }
    QJsonDocument const expected = QJsonDocument::fromJson(fileText);
    if (expected.isObject()) FUZZ_REQUIRE(read == expected.object());
    return 0;
}
