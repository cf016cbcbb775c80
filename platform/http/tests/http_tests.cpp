// http_t against tests/config_server.py on a free loopback port.

#include "config_server_process_t.h"
#include "http_t.h"
#include "support/proxy_recorder_t.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

// Built anew on each call, so tests can compare what the server holds with a fresh copy. The PUT
// tests replace its nested installation_id.
QJsonObject sampleDocument() {
    return QJsonObject{{"installation", QJsonObject{{"installation_id", "abc"}}}, {"n", 5}};
}

// The server is a member, so it is constructed with the fixture and SetUp then waits for it. Each
// test gets a new one with the original document and no recorded requests.
struct server_fixture : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(server.waitReady()); }
    config_server_process_t server{sampleDocument()};
};

// --- GET outcomes by server behaviour ----------------------------------------

struct get_case {
    const char* name;
    const char* mode;
    int error;
    // Checked on failures too: 0 when no status was received, else the status that came before the
    // exchange failed.
    long status;
    QJsonValue::Type dataType;
};

void PrintTo(get_case const& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one of server_fixture.
class http_get : public server_fixture, public ::testing::WithParamInterface<get_case> {};

TEST_P(http_get, outcome) {
    get_case const& c = GetParam();
    // Has to come before the request, since the mode decides how the server answers it.
    server.setFail(c.mode, 3.0);
    http_t http(server.baseUrl(), false);
    http.setTimeouts(1000, 1500);
    httpresponse_t const r = http.get("");
    EXPECT_EQ(r.getError(), c.error) << r.getErrorText().toStdString();
    EXPECT_EQ(r.getStatus(), c.status);
    // Undefined means there is no JSON to use, which is not the same as a failed exchange:
    // "not_json" has NoError and status 200. A caller has to look at both getError() and
    // getData().
    EXPECT_EQ(r.getData().type(), c.dataType);
    // Status 200 alone is no success. The "trickling" and "over_16_MiB" rows report it with an
    // error, and the part of the body received by then must not be handed out.
    if (c.error != httpresponse_t::NoError) {
        EXPECT_FALSE(r.getErrorText().isEmpty());
        EXPECT_TRUE(r.getBody().isEmpty()) << "a failed exchange's body must not be used";
    }
}

// "array" and "empty_object" show that neither another top-level type nor an object without
// members counts as missing data.
INSTANTIATE_TEST_SUITE_P(modes, http_get,
    ::testing::Values(get_case{"document", "none", httpresponse_t::NoError, 200, QJsonValue::Object},
        get_case{"array", "array", httpresponse_t::NoError, 200, QJsonValue::Array},
        get_case{"empty_object", "empty", httpresponse_t::NoError, 200, QJsonValue::Object},
        get_case{"not_json", "notjson", httpresponse_t::NoError, 200, QJsonValue::Undefined},
        get_case{"status_500", "status500", httpresponse_t::StatusError, 500, QJsonValue::Undefined},
        get_case{"slower_than_total", "slow", httpresponse_t::TransportError, 0, QJsonValue::Undefined},
        get_case{"trickling", "trickle", httpresponse_t::TransportError, 200, QJsonValue::Undefined},
        get_case{"over_16_MiB", "huge", httpresponse_t::TooLarge, 200, QJsonValue::Undefined}),
    [](::testing::TestParamInfo<get_case> const& i) { return std::string(i.param.name); });

TEST_F(server_fixture, get_returns_the_document_and_requests_the_base_url) {
    http_t http(server.baseUrl(), false);
    httpresponse_t const r = http.get("");
    ASSERT_EQ(r.getError(), 0) << r.getErrorText().toStdString();
    EXPECT_EQ(r.getData().toObject(), sampleDocument());
    auto const reqs = server.requests();
    // An ASSERT, as the lines below index the list.
    ASSERT_EQ(reqs.size(), 1);
    EXPECT_EQ(reqs[0]["method"].toString(), "GET");
    EXPECT_EQ(reqs[0]["path"].toString(), "/");
}

// The peer answers only "/": a request elsewhere fails as a client's would.
TEST_F(server_fixture, get_of_another_path_is_a_status_error) {
    http_t http(server.baseUrl(), false);
    httpresponse_t const r = http.get("config");
    EXPECT_EQ(r.getError(), httpresponse_t::StatusError);
    EXPECT_EQ(r.getStatus(), 404);
    EXPECT_TRUE(r.getData().isUndefined());
}

// The same answer is refused under the default limit in the "over_16_MiB" row. Its string has
// 16777215 characters, and the two quotes make the body at least 16777217 bytes, one more than 16
// MiB (16777216). The limit of 17 MiB set here leaves room for it.
TEST_F(server_fixture, a_larger_limit_accepts_the_16_MiB_answer) {
    server.setFail("huge");
    http_t http(server.baseUrl(), false);
    http.setMaxBodyBytes(17LL * 1024 * 1024);
    httpresponse_t const r = http.get("");
    ASSERT_EQ(r.getError(), 0) << r.getErrorText().toStdString();
    EXPECT_EQ(r.getData().toString().size(), 16 * 1024 * 1024 - 1);
}

// An answer the JSON pre-scan refuses is no JSON, as a malformed one.
TEST(http_answer, repeated_key_with_an_array_is_not_json) {
    // Given as bytes because a QJsonObject cannot hold the same key twice.
    config_server_process_t server{QByteArray(R"({"a": [1, {"b": 2}], "a": [3], "n": 1})"), 0, "raw"};
    ASSERT_TRUE(server.waitReady());
    http_t http(server.baseUrl(), false);
    httpresponse_t const r = http.get("");
    // The exchange itself went well, so error and status say so and the body stays readable. Only
    // getData() shows the refusal.
    EXPECT_EQ(r.getError(), httpresponse_t::NoError);
    EXPECT_EQ(r.getStatus(), 200);
    EXPECT_TRUE(r.getData().isUndefined());
    EXPECT_FALSE(r.getBody().isEmpty());
}

// Nesting is bounded as for every outside JSON text: 64 levels are an
// answer, 65 are no JSON (whatever the answer is wrapped in to parse it).
TEST(http_answer, answers_nested_past_64_levels_are_not_json) {
    for (int depth : {64, 65}) {
        // For 64 this is 64 opening and 64 closing brackets. If a wrapper added for parsing used
        // up one level, the 64 case would already be refused.
        QByteArray const body = QByteArray("[").repeated(depth) + QByteArray("]").repeated(depth);
        httpresponse_t const r(httpresponse_t::NoError, 200, QString(), body);
        EXPECT_EQ(r.getData().isArray(), depth == 64) << depth;
        EXPECT_EQ(r.getData().isUndefined(), depth == 65) << depth;
    }
}

TEST(http_transport, refused_connection_is_an_error) {
    // The port of a server that has just stopped: nothing listens there now.
    config_server_process_t server{sampleDocument()};
    ASSERT_TRUE(server.waitReady());
    server.stop();
    // The address is asked for after stop(), so baseUrl() has to keep naming the old port.
    http_t http(server.baseUrl(), false);
    httpresponse_t const r = http.get("");
    EXPECT_EQ(r.getError(), httpresponse_t::TransportError);
    EXPECT_EQ(r.getStatus(), 0);
    EXPECT_TRUE(r.getData().isUndefined());
}

TEST(http_transport, only_http_and_https_are_allowed) {
    // The URL and path together name /etc/hostname, a file many Linux systems have. The error
    // should then come from the scheme and not from a file that is missing.
    http_t http(QStringLiteral("file:///etc/"), false);
    httpresponse_t const r = http.get("hostname");
    EXPECT_EQ(r.getError(), httpresponse_t::TransportError);
    EXPECT_TRUE(r.getBody().isEmpty());
}

// The first call is refused for the mode before any transfer. After setIsAsync(false) the same
// request is tried and fails in transport, so the mode alone caused the UsageError.
TEST(http_transport, asynchronous_mode_is_refused_not_hidden) {
    http_t http(QStringLiteral("http://127.0.0.1:1/"), true);
    EXPECT_EQ(http.get("").getError(), httpresponse_t::UsageError);
    http.setIsAsync(false);
    EXPECT_EQ(http.get("").getError(), httpresponse_t::TransportError);
}

// --- PUT bodies, checked by the server's own JSON parser ---------------------

struct put_case {
    const char* name;
    QJsonValue body;
};

void PrintTo(put_case const& c, std::ostream* os) { *os << c.name; }

class http_put : public server_fixture, public ::testing::WithParamInterface<put_case> {};

// The path and the query are checked apart, so the "?" must reach the server as a separator and
// not percent-encoded.
TEST_P(http_put, body_arrives_as_that_json_value) {
    http_t http(server.baseUrl(), false);
    httpresponse_t const r = http.put("installation/installation_id?runtriggers=true", GetParam().body);
    ASSERT_EQ(r.getError(), 0) << r.getErrorText().toStdString();
    auto const reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1);
    EXPECT_EQ(reqs[0]["method"].toString(), "PUT");
    EXPECT_EQ(reqs[0]["path"].toString(), "/installation/installation_id");
    EXPECT_EQ(reqs[0]["query"].toString(), "runtriggers=true");
    EXPECT_EQ(reqs[0]["content_type"].toString(), "application/json");
    // The server stored what Python's json module parsed from our body.
    EXPECT_EQ(server.document()["installation"].toObject()["installation_id"], GetParam().body);
}

// The escapes row mixes a quote, a backslash, blanks, a control character and two non-ASCII
// letters or signs. 42.5 would show a number cut to an integer.
INSTANTIATE_TEST_SUITE_P(bodies, http_put,
    ::testing::Values(put_case{"plain_string", QJsonValue("0123456789abcdef0123456789abcdef")},
        put_case{"string_needing_escapes", QJsonValue(QString::fromUtf8("q\"b\\s/\n\t\x01 \xc3\xa9\xe2\x82\xac"))},
        put_case{"empty_string", QJsonValue("")}, put_case{"number", QJsonValue(42.5)},
        put_case{"boolean", QJsonValue(true)}, put_case{"object", QJsonValue(QJsonObject{{"k", "v"}})},
        put_case{"array", QJsonValue(QJsonArray{1, "two"})}),
    [](::testing::TestParamInfo<put_case> const& i) { return std::string(i.param.name); });

// Qt 5's QJsonDocument takes only an array or object at the top, so bare values need encoding of
// their own. The three characters a"b become six bytes with the quotes and the backslash. Null is
// the text "null", while undefined gives no bytes.
TEST(http_encode, bare_string_is_json_text_with_quotes) {
    EXPECT_EQ(http_t::encodeJson(QJsonValue("a\"b")), QByteArray("\"a\\\"b\""));
    EXPECT_EQ(http_t::encodeJson(QJsonValue(QJsonValue::Null)), QByteArray("null"));
    EXPECT_TRUE(http_t::encodeJson(QJsonValue(QJsonValue::Undefined)).isEmpty());
}

// An undefined value has no JSON text, so put() must stop before sending; an empty body would
// otherwise go out as if it were a value.
TEST_F(server_fixture, undefined_put_body_is_refused_without_a_request) {
    http_t http(server.baseUrl(), false);
    EXPECT_EQ(http.put("x", QJsonValue(QJsonValue::Undefined)).getError(), httpresponse_t::UsageError);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(server_fixture, failing_put_is_an_error) {
    server.setFail("putfail");
    http_t http(server.baseUrl(), false);
    httpresponse_t const r = http.put("installation/installation_id", QJsonValue("id"));
    EXPECT_EQ(r.getError(), httpresponse_t::StatusError);
    EXPECT_EQ(r.getStatus(), 500);
    // The failed PUT must leave the server's document as it was.
    EXPECT_EQ(server.document(), sampleDocument());
}

// --- no proxy from the environment ----------------------------------------------

struct proxy_case {
    const char* name;
    const char* variable;
    const char* scheme;
};

void PrintTo(proxy_case const& c, std::ostream* os) { *os << c.name; }

class http_proxy_environment : public server_fixture, public ::testing::WithParamInterface<proxy_case> {};

// A proxy named by the environment is never used: the request goes straight
// to the server and nothing, not even a connection attempt, reaches the proxy.
TEST_P(http_proxy_environment, is_ignored) {
    proxy_recorder_t proxy;
    ASSERT_TRUE(proxy.start());
    proxy.setVariable(GetParam().variable, proxy.url(GetParam().scheme));
    // Emptied so that an exemption already in the environment cannot keep the loopback request off
    // the proxy and hide a client that would use it.
    proxy.setVariable("no_proxy", "");
    proxy.setVariable("NO_PROXY", "");
    http_t http(server.baseUrl(), false);
    httpresponse_t const r = http.get("");
    EXPECT_EQ(r.getError(), 0) << r.getErrorText().toStdString();
    EXPECT_EQ(r.getData().toObject(), sampleDocument());
    // Counted before the PUT below, which adds a second request. The proxy is checked after both,
    // so it covers GET and PUT.
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(http.put("n", QJsonValue(6)).getError() == 0);
    EXPECT_TRUE(proxy.connections().isEmpty()) << QJsonDocument(proxy.connections().value(0)).toJson().toStdString();
}

// Both spellings are tried, and the SOCKS rows cover proxies that are not spoken to in HTTP.
INSTANTIATE_TEST_SUITE_P(variables, http_proxy_environment,
    ::testing::Values(proxy_case{"http_proxy", "http_proxy", "http"}, proxy_case{"HTTP_PROXY", "HTTP_PROXY", "http"},
        proxy_case{"ALL_PROXY", "ALL_PROXY", "http"}, proxy_case{"all_proxy", "all_proxy", "http"},
        proxy_case{"all_proxy_socks5", "all_proxy", "socks5h"}, proxy_case{"ALL_PROXY_socks4", "ALL_PROXY", "socks4"}),
    [](::testing::TestParamInfo<proxy_case> const& i) { return std::string(i.param.name); });

}  // namespace

int main(int argc, char** argv) {
    // Made before the tests run and alive until they end, as Qt classes that use events or
    // processes expect an application object.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
