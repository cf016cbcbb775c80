// JSON path reading and updating, row by row. Values are written as JSON
// text; "undefined" stands for QJsonValue::Undefined.
#include "utility_t.h"
#include "utility_t_capture_test.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <ostream>

using utility::utility_t;

namespace {

// Drives getJsonValue, getJsonObjValue and updateJsonValue through tables of input, path and
// expected outcome. json turns a row's text into a value and show turns a result back into compact
// text, so comparisons ignore spacing and member order. The update test also compares the captured
// log and repeats rows with an object or array root through the QJsonDocument overload. The tests
// after the tables cover null documents, the root type of a document and the source position of
// log records.
QJsonValue json(const char* text) {
    if (QByteArray(text) == "undefined") return QJsonValue(QJsonValue::Undefined);
    QJsonParseError error;
    // The added brackets make the text an array, so a bare scalar such as 5 parses even where the
    // parser accepts only an object or array as root.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + text + "]", &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    // A failed parse leaves an empty array, and at(0) then gives Undefined. The EXPECT above
    // reports the failure but does not stop the test.
    return doc.array().at(0);
}

std::string show(QJsonValue const& v) {
    // Appending Undefined to an array would store null, and the two outcomes must stay apart:
    // index 5 of [10, 11] reads as undefined, a missing member as null.
    if (v.isUndefined()) return "undefined";
    QJsonArray a;
    a.append(v);
    QByteArray t = QJsonDocument(a).toJson(QJsonDocument::Compact);
    // Cuts off the brackets of the helper array: [4] becomes 4.
    return t.mid(1, t.size() - 2).toStdString();
}

// ----- reading ---------------------------------------------------------------

struct read_row_t {
    const char* name;
    const char* input;
    const char* path;
    const char* expected;
};

// GoogleTest finds this operator by argument-dependent lookup and prints the row with it when a
// test fails. It has to stay in the namespace of the row type, or the output falls back to raw
// bytes.
std::ostream& operator<<(std::ostream& os, read_row_t const& r) {
    return os << r.name << ": " << r.input << " at \"" << r.path << "\"";
}

// An array takes the head as its index, with 0 for a head that is no number; an object takes it as
// a member name. A bracket index counts only when more path follows: list[2] gives the whole list,
// list[2]/v a member of element 2. In 1[1]/v, head 1 picks the inner array, [1] its second
// element, then v gives 3. In a/b[1]/c, the later bracket already selects element 1 of array a,
// which is {"b": 7}; b then gives 7, and the scalar ends the walk before c.
const read_row_t readRows[] = {
    // how a path splits: head, rest, bracket index
    {"one_name", R"({"a": 4})", "a", "4"},
    {"three_names", R"({"a": {"b": {"c": 3}}})", "a/b/c", "3"},
    {"trailing_slash_on_object", R"({"a": {"b": 1}})", "a/b/", "1"},
    {"index_then_slash", R"({"list": [0, 1, {"name": "n"}]})", "list[2]/name", "\"n\""},
    {"index_then_name_without_slash", R"({"list": [0, 1, {"name": "n"}]})", "list[2]name", "\"n\""},
    {"index_at_end_is_not_applied", R"({"list": [10, 11, 12]})", "list[2]", "[10, 11, 12]"},
    {"head_indexes_array_value", R"([0, 1, {"name": "two"}])", "2/name", "\"two\""},
    {"head_indexes_array_value_trailing_slash", R"([0, 1, {"name": "two"}])", "2/", R"({"name": "two"})"},
    {"bracket_only_uses_head_zero", R"([10, 11])", "[1]", "10"},
    {"bracket_only_then_rest", R"([{"v": 0}, {"v": 1}])", "[1]/v", "0"},
    {"index_in_rest", R"({"a": {"b": [{"c": 0}, {"c": 1}]}})", "a/b[1]/c", "1"},
    {"leading_slash", R"({"a": 1})", "/a", "null"},
    {"leading_slash_is_empty_name", R"({"": 2, "a": 1})", "/a", "2"},
    {"empty_path_is_empty_name", R"({"": 3})", "", "3"},
    {"empty_path_missing_member", R"({"a": 1})", "", "null"},
    {"empty_path_on_array", R"([10, 11])", "", "10"},
    {"four_levels", R"({"a": {"b": {"c": {"d": "x"}}}})", "a/b/c/d", "\"x\""},
    // what the path meets
    {"scalar_before_end", R"({"a": 5})", "a/b", "5"},
    {"missing_member", R"({"x": 1})", "a/b", "null"},
    {"bool_member", R"({"a": {"b": true}})", "a/b", "true"},
    {"null_member_before_end", R"({"a": null})", "a/b/c", "null"},
    {"element_then_member", R"({"list": [0, 1, {"v": 7}]})", "list[2]/v", "7"},
    {"missing_element_then_member", R"({"list": [0, 1, {"v": 7}]})", "list[5]/v", "null"},
    {"array_value_by_head", R"([10, 11])", "1", "11"},
    {"array_value_outside", R"([10, 11])", "5", "undefined"},
    {"array_value_negative_head", R"([10, 11])", "-1", "undefined"},
    {"array_value_non_number_head", R"([10, 11])", "x", "10"},
    {"from_string", R"("text")", "a", "null"},
    {"from_number", "5", "a/b", "null"},
    {"from_bool", "true", "", "null"},
    {"from_null", "null", "a", "null"},
    {"numeric_name_on_object", R"({"2": "two"})", "2", "\"two\""},
    {"names_are_case_sensitive", R"({"A": 1})", "a", "null"},
    {"non_ascii_name", R"({"größe": {"µ": 1}})", "größe/µ", "1"},
    // malformed paths
    {"missing_close_bracket_addresses_member", R"({"a": [1, {"v": 2}]})", "a[1", "[1, {\"v\": 2}]"},
    {"missing_close_bracket_swallows_rest", R"({"a": [1, {"v": 2}]})", "a[1/v", "[1, {\"v\": 2}]"},
    {"close_before_open_belongs_to_head", R"({"a]b": {"b": 4}})", "a]b[1", "4"},
    {"close_bracket_only", R"({"a]": 1})", "a]", "1"},
    {"close_bracket_at_start_leaves_no_rest", R"({"]a": [{"x": 1}]})", "]a[0]/x", "[{\"x\": 1}]"},
    {"close_bracket_after_slash_is_in_rest", R"({"a": {"b]": 5}})", "a/b]", "5"},
    {"slash_led_index_from_later_bracket", R"({"a": [{"x": 0}, {"b": 7}]})", "a/b[1]/c", "7"},
    {"non_number_index_is_zero", R"({"list": [{"v": 1}, {"v": 2}]})", "list[x]/v", "1"},
    {"empty_index_is_zero", R"({"list": [{"v": 1}, {"v": 2}]})", "list[]/v", "1"},
    {"negative_index_selects_nothing", R"({"list": [{"v": 1}, {"v": 2}]})", "list[-1]/v", "null"},
    {"double_slash_is_empty_name", R"({"a": {"": 6, "b": 1}})", "a//b", "6"},
    // arrays of arrays
    {"outer_by_head", R"([[1, 2], [3, 4]])", "1", "[3, 4]"},
    {"rest_goes_to_element_at_index", R"([[{"v": 1}], [{"v": 2}, {"v": 3}]])", "1[1]/v", "3"},
    {"rest_goes_to_element_zero", R"([[{"v": 1}], [{"v": 2}, {"v": 3}]])", "1/v", "2"},
    {"rest_never_indexes_inner_array", R"([[1, 2], [3, 4]])", "1/1", "null"},
};

class read_test : public ::testing::TestWithParam<read_row_t> {};

TEST_P(read_test, reads_value_and_leaves_input) {
    auto const& row = GetParam();
    utility_log_capture_t logs;
    QJsonValue input = json(row.input);
    // Taken before the call, so that the comparison below shows whether reading changed the input.
    const QJsonValue before = input;
    const QJsonValue got = utility_t::getJsonValue(input, QString::fromUtf8(row.path));
    EXPECT_EQ(show(got), show(json(row.expected)));
    EXPECT_EQ(got.type(), json(row.expected).type());
    EXPECT_EQ(input, before);
    // getJsonObjValue takes an object, so rows with an array or scalar root are left out here; for
    // the others both functions must agree.
    if (input.isObject()) {
        EXPECT_EQ(
            show(utility_t::getJsonObjValue(input.toObject(), QString::fromUtf8(row.path))), show(json(row.expected)));
    }
    // Reading stays silent even for missing members, outside indexes and malformed paths, whereas
    // a failed removal is logged.
    EXPECT_TRUE(logs.records().empty());
}

INSTANTIATE_TEST_SUITE_P(
    rows, read_test, ::testing::ValuesIn(readRows), [](auto const& info) { return std::string(info.param.name); });

// ----- updating --------------------------------------------------------------

struct update_row_t {
    const char* name;
    const char* input;
    const char* path;
    // The text null asks for a removal; other values are stored.
    const char* newValue;
    // The expected return value. True does not prove a change: removing index 7 from [1, 2, 3]
    // returns true and alters nothing, while storing there returns false.
    bool result;
    const char* expected;  // nullptr: the input unchanged
    // Expected messages in order; an empty list means that nothing may be logged.
    std::vector<const char*> logs;
};

std::ostream& operator<<(std::ostream& os, update_row_t const& r) {
    return os << r.name << ": " << r.input << " at \"" << r.path << "\" with " << r.newValue;
}

// Missing or scalar parents are not built up: storing 1 at a/b/c in {} gives {"a": 1}. An index at
// the end of a path is dropped for a member, so list[1] replaces the whole list. On an array root,
// however, [1] changes element 1, although reading [1] from an array gives element 0. A head wins
// over an empty one, so 2/name changes element 2. Removing through a scalar takes the parent away:
// a/b on {"a": 5} leaves {}. Removal of a missing member fails, and so does storing outside an
// array.
const update_row_t updateRows[] = {
    // replacing and adding
    {"replace_nested", R"({"a": {"b": 1}})", "a/b", "2", true, R"({"a": {"b": 2}})", {}},
    {"add_member", R"({"a": {"b": 1}})", "a/c", "2", true, R"({"a": {"b": 1, "c": 2}})", {}},
    {"four_levels", R"({"a": {"b": {"c": {"d": 1}}}})", "a/b/c/d", "\"x\"", true, R"({"a": {"b": {"c": {"d": "x"}}}})",
        {}},
    {"trailing_slash", R"({"a": {"b": 1}})", "a/b/", "2", true, R"({"a": {"b": 2}})", {}},
    {"missing_parents_not_created", "{}", "a/b/c", "1", true, R"({"a": 1})", {}},
    {"scalar_parent_replaced", R"({"a": 5})", "a/b", "1", true, R"({"a": 1})", {}},
    {"null_parent_replaced", R"({"a": null})", "a/b", "1", true, R"({"a": 1})", {}},
    {"index_at_end_replaces_member", R"({"list": [1, 2, 3]})", "list[1]", "9", true, R"({"list": 9})", {}},
    {"missing_close_bracket_replaces_member", R"({"list": [1, 2]})", "list[1", "9", true, R"({"list": 9})", {}},
    {"close_before_open", R"({"a]b": {"b": 1}})", "a]b[1", "2", true, R"({"a]b": {"b": 2}})", {}},
    {"element_member", R"({"list": [{"v": 1}, {"v": 2}]})", "list[1]/v", "5", true, R"({"list": [{"v": 1}, {"v": 5}]})",
        {}},
    {"non_number_index_is_zero", R"({"list": [{"v": 1}, {"v": 2}]})", "list[x]/v", "5", true,
        R"({"list": [{"v": 5}, {"v": 2}]})", {}},
    {"array_by_head", "[1, 2, 3]", "1", "9", true, "[1, 9, 3]", {}},
    {"array_by_bracket", "[1, 2, 3]", "[1]", "9", true, "[1, 9, 3]", {}},
    {"array_bracket_reveals_index", "[0, 1, 2, 3]", "[3]", "9", true, "[0, 1, 2, 9]", {}},
    {"array_empty_path", "[1, 2, 3]", "", "9", true, "[9, 2, 3]", {}},
    {"array_head_wins_with_rest", R"([{"name": "x"}, {"name": "y"}, {"name": "z"}])", "2/name", "\"w\"", true,
        R"([{"name": "x"}, {"name": "y"}, {"name": "w"}])", {}},
    {"array_bracket_with_empty_head", R"([{"name": "x"}, {"name": "y"}])", "[1]/name", "\"w\"", true,
        R"([{"name": "x"}, {"name": "w"}])", {}},
    {"array_of_arrays_inner", R"([[{"v": 1}], [{"v": 2}, {"v": 3}]])", "1[1]/v", "9", true,
        R"([[{"v": 1}], [{"v": 2}, {"v": 9}]])", {}},
    {"empty_path_object", R"({"a": 1})", "", R"({"z": 2})", true, R"({"z": 2})", {}},
    {"empty_path_scalar", R"({"a": 1})", "", "5", true, "{}", {}},
    {"string_value", R"("text")", "a/b", "3", true, "3", {}},
    {"null_value", "null", "a", "1", true, "1", {}},
    // removing
    {"remove_nested", R"({"a": {"b": 1}})", "a/b", "null", true, R"({"a": {}})", {"Remove: b"}},
    {"remove_trailing_slash", R"({"a": {"b": 1}})", "a/b/", "null", true, R"({"a": {}})", {"Remove: b"}},
    {"remove_through_scalar_removes_parent", R"({"a": 5})", "a/b", "null", true, "{}", {"Remove: a"}},
    {"remove_element_member", R"({"list": [{"v": 1}, {"v": 2}]})", "list[1]/v", "null", true,
        R"({"list": [{"v": 1}, {}]})", {"Remove: v"}},
    {"remove_array_element", "[1, 2, 3]", "1", "null", true, "[1, 3]", {"Remove: 1"}},
    {"remove_outside_array", "[1, 2, 3]", "7", "null", true, nullptr, {"Remove: 7"}},
    {"remove_negative", "[1, 2, 3]", "-1", "null", true, nullptr, {"Remove: -1"}},
    {"remove_inner_array", "[[1, 2], [3, 4]]", "1", "null", true, "[[1, 2]]", {"Remove: 1"}},
    {"remove_by_head_with_trailing_slash", "[0, 1, 2, 3]", "2/", "null", true, "[0, 1, 3]", {"Remove: 2"}},
    {"remove_deep", R"({"a": {"b": {"c": {"d": 1, "e": 2}}}})", "a/b/c/d", "null", true,
        R"({"a": {"b": {"c": {"e": 2}}}})", {"Remove: d"}},
    // failures leave the input as it was
    {"remove_missing", R"({"a": 1})", "x", "null", false, nullptr, {"No: x"}},
    {"remove_missing_nested", R"({"a": {"b": 1}})", "a/x", "null", false, nullptr, {"No: x"}},
    {"remove_missing_parent", R"({"a": 1})", "q/b", "null", false, nullptr, {"No: q"}},
    {"remove_missing_in_element", R"({"list": [{"v": 1}, {"v": 2}]})", "list[1]/w", "null", false, nullptr, {"No: w"}},
    {"remove_empty_path", R"({"a": 1})", "", "null", false, nullptr, {"No: "}},
    {"store_outside_array", "[1, 2, 3]", "7", "9", false, nullptr, {}},
    {"store_negative", "[1, 2, 3]", "-1", "9", false, nullptr, {}},
    {"store_below_missing_element", R"({"list": [{"v": 1}]})", "list[5]/v", "9", false, nullptr, {}},
    {"store_below_negative_element", R"({"list": [{"v": 1}]})", "list[-1]/v", "9", false, nullptr, {}},
    {"store_outside_deep", R"({"a": {"b": [[1]]}})", "a/b[0]/3", "9", false, nullptr, {}},
};

class update_test : public ::testing::TestWithParam<update_row_t> {};

TEST_P(update_test, updates_in_place_and_logs) {
    auto const& row = GetParam();
    utility_log_capture_t logs;
    QJsonValue value = json(row.input);
    // The value is updated in place, so rows without an expected text need this copy to compare
    // with.
    const QJsonValue before = value;
    EXPECT_EQ(utility_t::updateJsonValue(value, QString::fromUtf8(row.path), json(row.newValue)), row.result);
    EXPECT_EQ(show(value), show(row.expected ? json(row.expected) : before));

    QStringList expectedLogs;
    for (auto m : row.logs) expectedLogs << QString::fromUtf8(m);
    // This check has to come before the document overload runs, because that overload logs its
    // removals to the same capture and would add a second set of messages.
    EXPECT_EQ(logs.messages(), expectedLogs);
    for (auto const& r : logs.records()) {
        EXPECT_EQ(r.level, 3);
        EXPECT_EQ(r.function, QStringLiteral("updateJsonValue"));
        EXPECT_GT(r.line, 0u);
    }

    // The document overload does the same on object and array roots.
    if (before.isObject() || before.isArray()) {
        QJsonDocument doc = before.isObject() ? QJsonDocument(before.toObject()) : QJsonDocument(before.toArray());
        const QJsonDocument docBefore = doc;
        EXPECT_EQ(utility_t::updateJsonValue(doc, QString::fromUtf8(row.path), json(row.newValue)), row.result);
        // The root kind is read after the update, so that a document which switched between object
        // and array would show up in the comparison.
        const QJsonValue docValue = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
        // On success the document must match what the value overload produced, already checked
        // against the row. On failure it must equal its own copy from before the call.
        if (row.result) {
            EXPECT_EQ(show(docValue), show(value));
        } else {
            EXPECT_EQ(doc, docBefore);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    rows, update_test, ::testing::ValuesIn(updateRows), [](auto const& info) { return std::string(info.param.name); });

// A null document is treated as an empty object, so storing 1 at a gives {"a": 1}. The value
// overload differs: in the null_value row the same path and value turn null into plain 1.
TEST(update_document, null_document_becomes_object) {
    QJsonDocument doc;
    ASSERT_TRUE(utility_t::updateJsonValue(doc, QStringLiteral("a"), QJsonValue(1)));
    EXPECT_TRUE(doc.isObject());
    EXPECT_EQ(doc.object(), QJsonObject({{"a", 1}}));
}

// The head 0 is taken as an index because the root is an array. Were the root handled as an
// object, the result would be a member named 0 instead of [5, 2].
TEST(update_document, array_document_stays_array) {
    QJsonDocument doc(QJsonArray{1, 2});
    ASSERT_TRUE(utility_t::updateJsonValue(doc, QStringLiteral("0"), QJsonValue(5)));
    ASSERT_TRUE(doc.isArray());
    EXPECT_EQ(doc.array(), QJsonArray({5, 2}));
}

// Since a null document is handled like an empty object, a failed removal could easily leave {}
// behind. isNull tells the two apart, as an empty object document is not null.
TEST(update_document, failed_removal_on_null_document_keeps_it_null) {
    utility_log_capture_t logs;
    QJsonDocument doc;
    EXPECT_FALSE(utility_t::updateJsonValue(doc, QStringLiteral("a"), QJsonValue(QJsonValue::Null)));
    EXPECT_TRUE(doc.isNull());
    EXPECT_EQ(logs.messages(), QStringList{QStringLiteral("No: a")});
}

TEST(update_log, records_carry_source_file_and_distinct_lines) {
    utility_log_capture_t logs;
    // Each of the three calls below must add exactly one record: the first finds its member, and
    // the last names one that does not exist.
    QJsonValue v = json(R"({"a": {"b": 1}, "list": [1]})");
    utility_t::updateJsonValue(v, QStringLiteral("a/b"), QJsonValue(QJsonValue::Null));
    utility_t::updateJsonValue(v, QStringLiteral("list[0]"), QJsonValue(QJsonValue::Null));
    utility_t::updateJsonValue(v, QStringLiteral("nope"), QJsonValue(QJsonValue::Null));
    auto const records = logs.records();
    // Fatal on purpose: the lines below index the records, which would run past the end if one
    // were absent.
    ASSERT_EQ(records.size(), 3u);
    // Only the end of the path is compared, so the directory the build runs from does not matter.
    for (auto const& r : records)
        EXPECT_TRUE(r.file.endsWith(QLatin1String("server/utility/utility_t.cpp"))) << r.file.toStdString();
    EXPECT_NE(records[0].line, records[2].line);  // "Remove: " and "No: " come from different calls
}

}  // namespace
