// json_prescan_t: which texts are refused before Qt parses them, and that
// the texts it lets through parse as Qt parses them.

#include "json_prescan_t.h"

#include <gtest/gtest.h>

namespace {

// refused speaks of the pre-scan only. With false the text goes on to Qt, which may still reject
// it, as it does "not_json".
struct prescan_case {
    const char* name;
    QByteArray text;
    bool refused;
};

void PrintTo(prescan_case const& c, std::ostream* os) { *os << c.name; }

class json_prescan : public ::testing::TestWithParam<prescan_case> {};

TEST_P(json_prescan, refuses_repeated_keys_with_container_values) {
    prescan_case const& c = GetParam();
    QJsonParseError error{};
    QJsonDocument const doc = json_prescan_t::parse(c.text, &error);
    // repeatedContainerKey and parse are separate entry points, so both are held to the same
    // verdict.
    EXPECT_EQ(json_prescan_t::repeatedContainerKey(c.text) >= 0, c.refused);
    if (c.refused) {
        EXPECT_TRUE(doc.isNull());
        EXPECT_EQ(error.error, QJsonParseError::IllegalValue);
        // The offset points at the opening quote of the repeated key, not at its value or at the
        // first occurrence.
        EXPECT_EQ(c.text.mid(error.offset, 1), QByteArray("\"")) << "the offset names the repeated key";
    } else {
        // Qt's own result is the measure here, errors included: a malformed text let through must
        // fail with the same code as without the scan.
        QJsonParseError qtError{};
        QJsonDocument const qt = QJsonDocument::fromJson(c.text, &qtError);
        EXPECT_EQ(error.error, qtError.error);
        EXPECT_EQ(doc, qt);
    }
}

INSTANTIATE_TEST_SUITE_P(texts, json_prescan,
    ::testing::Values(prescan_case{"arrays_repeated", R"({"b":[1,{"c":1}],"b":[1,{"c":1}]})", true},
        prescan_case{"array_then_scalar", R"({"b":[1],"b":1})", true},
        prescan_case{"scalar_then_object", R"({"b":1,"b":{"c":2}})", true},
        prescan_case{"empty_containers", R"({"b":{},"b":[]})", true},
        prescan_case{"third_occurrence_container", R"({"b":1,"b":2,"b":[3]})", true},
        prescan_case{"escaped_spelling_of_the_key", R"({"b":[1],"\u0062":[2]})", true},
        prescan_case{"escaped_quote_in_key", R"({"a\"b":[1],"a\u0022b":[2]})", true},
        prescan_case{"utf8_and_surrogate_escape", "{\"a\xf0\x9f\x98\x80\":[1],\"a\\ud83d\\ude00\":[2]}", true},
        prescan_case{"inside_an_array", R"([1,{"x":{"y":1},"x":{}}])", true},
        prescan_case{"deep_inside", R"({"a":{"b":[{"c":{"d":[],"d":[]}}]}})", true},
        prescan_case{"blanks_around", " {\n \"b\" : [1] ,\r\n\t\"b\" : [2] } ", true},
        prescan_case{"malformed_after_the_repeat", R"({"b":[1],"b":[2],)", true},
        prescan_case{"scalars_repeated_left_to_qt", R"({"a":1,"a":"two","a":null})", false},
        prescan_case{"same_key_in_different_objects", R"({"a":{"k":[1]},"b":{"k":[2]},"k":{"k":{}}})", false},
        prescan_case{"same_key_in_sibling_objects_of_an_array", R"([{"k":[1]},{"k":[2]}])", false},
        prescan_case{"key_text_inside_a_string_value", R"({"s":"\"a\":[1],\"a\":[2]","a":[1]})", false},
        prescan_case{"keys_differing_after_an_escape", R"({"a\n":[1],"a\t":[2],"a":[3]})", false},
        prescan_case{"letter_case_differs", R"({"K":[1],"k":[2]})", false},
        prescan_case{"array_of_strings_looking_like_keys", R"(["a",["x"],"a",["y"]])", false},
        prescan_case{"plain_document", R"({"installation":{"installation_id":"x","mqtt_devices":[]},"n":5})", false},
        prescan_case{"not_json", "<html>not json</html>", false},
        prescan_case{"unterminated_string", R"({"a":[1],"a)", false}, prescan_case{"empty", "", false}),
    [](::testing::TestParamInfo<prescan_case> const& i) { return std::string(i.param.name); });

// Deep nesting is followed without recursion (Qt refuses it itself).
TEST(json_prescan_depth, deep_nesting_is_scanned_without_recursion) {
    // Each opening piece has 5 bytes, so 200000 of them make 1000000 bytes. A scan that called
    // itself once per level could run out of stack here. repeatedContainerKey has no depth bound,
    // unlike parse, which would stop at level 65.
    QByteArray const open = QByteArray("{\"a\":").repeated(200000);
    QByteArray const close = QByteArray("}").repeated(200000);
    EXPECT_EQ(json_prescan_t::repeatedContainerKey(open + "1" + close), -1);
    // The repeat sits in the innermost object, where the second "k" starts at offset 1000008. It
    // is found only if the scan still tracks keys at that depth.
    EXPECT_GE(json_prescan_t::repeatedContainerKey(open + "{\"k\":[],\"k\":[]}" + close), 0);
}

// Nesting past 64 levels and texts past the size a caller names are
// refused as malformed, at the place refused; up to there Qt decides.
struct bound_case {
    const char* name;
    QByteArray text;
    // The largest size accepted, in bytes; -1 sets no limit.
    qint64 maxBytes;
    int refusedAt;  // -1: parsed as Qt parses it
};

void PrintTo(bound_case const& c, std::ostream* os) { *os << c.name; }

class json_prescan_bound : public ::testing::TestWithParam<bound_case> {};

// Even levels are objects and odd ones arrays, so both kinds count towards the depth. nested(2)
// gives {"k":[1]}. The closing loop runs backwards to match the openers, and an empty inner text
// is replaced by 1.
QByteArray nested(int depth, QByteArray const& inner = QByteArray()) {
    QByteArray text;
    for (int i = 0; i < depth; ++i) text += i % 2 ? "[" : "{\"k\":";
    text += inner.isEmpty() ? QByteArray("1") : inner;
    for (int i = depth - 1; i >= 0; --i) text += i % 2 ? "]" : "}";
    return text;
}

TEST_P(json_prescan_bound, deep_or_large_texts_are_refused_before_qt) {
    bound_case const& c = GetParam();
    QJsonParseError error{};
    // No depth is passed, so the default maxDepth of 64 applies.
    QJsonDocument const doc = json_prescan_t::parse(c.text, &error, c.maxBytes);
    if (c.refusedAt >= 0) {
        EXPECT_TRUE(doc.isNull());
        EXPECT_EQ(error.error, QJsonParseError::IllegalValue);
        EXPECT_EQ(error.offset, c.refusedAt);
    } else {
        QJsonParseError qtError{};
        QJsonDocument const qt = QJsonDocument::fromJson(c.text, &qtError);
        EXPECT_EQ(error.error, qtError.error);
        EXPECT_EQ(doc, qt);
    }
}

// In "depth_65" the opener one level too deep stands where nested(64) has its 1, at offset 32 * (5
// + 1) = 192. With plain arrays the 65th bracket is at offset 64. "closed_levels_do_not_count"
// opens 201 arrays but is never more than 3 deep; it lacks commas, so Qt rejects it and parse must
// report the same. {"a":1234} has exactly 10 bytes and passes; one digit more is refused at offset
// 10, the first byte beyond the limit.
INSTANTIATE_TEST_SUITE_P(bounds, json_prescan_bound,
    ::testing::Values(bound_case{"depth_64", nested(64), -1, -1},
        bound_case{"depth_65", nested(65), -1, int(nested(64).indexOf("1"))},
        bound_case{"arrays_65", QByteArray("[").repeated(65) + QByteArray("]").repeated(65), -1, 64},
        bound_case{"unclosed_arrays_10_mib", QByteArray("[").repeated(10 * 1024 * 1024), -1, 64},
        bound_case{"brackets_inside_strings_do_not_count", "[\"" + QByteArray("[{").repeated(100) + "\"]", -1, -1},
        bound_case{"closed_levels_do_not_count", QByteArray("[[]]").repeated(100).prepend('[').append(']'), -1, -1},
        bound_case{"at_the_size_bound", "{\"a\":1234}", 10, -1},
        bound_case{"past_the_size_bound", "{\"a\":12345}", 10, 10}, bound_case{"no_size_bound", "{\"a\":123}", -1, -1}),
    [](::testing::TestParamInfo<bound_case> const& i) { return std::string(i.param.name); });

}  // namespace
