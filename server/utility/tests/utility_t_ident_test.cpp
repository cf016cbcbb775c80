// Identifiers and hashes. The digests were computed with an independent
// SHA-1 implementation.
#include "utility_t.h"
#include "utility_t_capture_test.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

using utility::utility_t;

namespace {

// Checks that the identifier generators of utility_t give well-formed, non-repeating strings
// without logging, and that getHash gives the lower-case hex SHA-1 of a string's UTF-8 bytes, or
// of an object's compact JSON text. Tables of rows feed the parameterized tests, one test per row.
// Separate tests cover the length of the number form and the object overload.
struct id_row_t {
    const char* name;
    QString (*generate)();
    const char* pattern;
};

const id_row_t idRows[] = {
    {"installation_id", &utility_t::generateInstallationId, "^[0-9a-f]{32}$"},
    {"uuid", &utility_t::generateUUId, "^[0-9a-f]{32}$"},
    {"number_uuid", &utility_t::generateNumberUUId, "^[0-9]{32,64}$"},
};

class id_test : public ::testing::TestWithParam<id_row_t> {};

TEST_P(id_test, form_and_uniqueness) {
    utility_log_capture_t logs;
    const QRegularExpression form(QString::fromLatin1(GetParam().pattern));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString id = GetParam().generate();
        ASSERT_TRUE(form.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    // A QSet drops duplicates, so one repeated id among the 200 would leave 199.
    EXPECT_EQ(seen.size(), 200);
    EXPECT_TRUE(logs.records().empty());
}

// GoogleTest builds the test names from the row names, so these must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    rows, id_test, ::testing::ValuesIn(idRows), [](auto const& info) { return std::string(info.param.name); });

// The number form writes each hexadecimal digit as its decimal value, so
// its length is 32 plus one per letter, and the letters do show up.
TEST(number_uuid, letters_become_two_digits) {
    bool sawLong = false;
    for (int i = 0; i < 50; ++i) {
        const QString id = utility_t::generateNumberUUId();
        EXPECT_GE(id.size(), 32);
        EXPECT_LE(id.size(), 64);
        // More than 36 characters takes at least five letters: 32 digits plus 5 extra ones give
        // 37.
        sawLong = sawLong || id.size() > 36;
    }
    EXPECT_TRUE(sawLong);  // 50 UUIDs with four or fewer letters each: not random
}

struct hash_row_t {
    const char* name;
    const char* utf8;
    const char* sha1;
};

// The last four rows go beyond ASCII: two-byte sequences in größe, three-byte ones in € and 日本,
// and a four-byte one in the emoji, which a QString holds as a surrogate pair. Hashing Latin-1 or
// UTF-16 bytes would not match them.
const hash_row_t hashRows[] = {
    {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"fox", "The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
    {"latin", "größe", "93c6a3acf1b4a1beba25d8a45a3ccd719721538b"},
    {"euro", "€ 5", "1b8a15ee8722e1fd12700cb525e1402997626005"},
    {"cjk", "日本", "44da6bbcf285cdb317aa91174217990d1b94d64d"},
    {"outside_bmp", "😀", "9c533688a979a858cbd6a43c9f91aba624651f18"},
};

class hash_test : public ::testing::TestWithParam<hash_row_t> {};

TEST_P(hash_test, sha1_of_utf8_in_lower_hex) {
    EXPECT_EQ(utility_t::getHash(QString::fromUtf8(GetParam().utf8)), QString::fromLatin1(GetParam().sha1));
}

INSTANTIATE_TEST_SUITE_P(
    rows, hash_test, ::testing::ValuesIn(hashRows), [](auto const& info) { return std::string(info.param.name); });

TEST(object_hash, hashes_compact_text) {
    QJsonObject o;
    // QJsonObject keeps its keys sorted, so inserting b before a still gives text with a first.
    o.insert(QStringLiteral("b"), QStringLiteral("x"));
    o.insert(QStringLiteral("a"), 1);
    EXPECT_EQ(utility_t::getHash(o), QStringLiteral("6773f537e12881321ac5aca774c9ac2dd80f3a12"));  // {"a":1,"b":"x"}
    EXPECT_EQ(utility_t::getHash(o), utility_t::getHash(utility_t::QJsonObjectToQString(o)));
}

TEST(object_hash, member_order_does_not_matter_values_do) {
    QJsonObject first, second;
    first.insert(QStringLiteral("zeta"), QJsonArray{1, 2});
    first.insert(QStringLiteral("alpha"), QStringLiteral("ä"));
    first.insert(QStringLiteral("mid"), QJsonObject{{"y", true}, {"x", false}});
    second.insert(QStringLiteral("mid"), QJsonObject{{"x", false}, {"y", true}});
    second.insert(QStringLiteral("alpha"), QStringLiteral("ä"));
    second.insert(QStringLiteral("zeta"), QJsonArray{1, 2});
    EXPECT_EQ(utility_t::getHash(first), utility_t::getHash(second));

    // insert replaces the member already stored under this key. Array elements keep their order,
    // so [2, 1] must hash differently from [1, 2].
    second.insert(QStringLiteral("zeta"), QJsonArray{2, 1});
    EXPECT_NE(utility_t::getHash(first), utility_t::getHash(second));
}

}  // namespace
