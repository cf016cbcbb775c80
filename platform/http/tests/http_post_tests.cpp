// http_t's form POST, request headers, kept error bodies, proxies and CA
// rules, against the loopback authorization server tests/oauth_server.py
// (it records every request as it parsed it).

#include "http_t.h"
#include "oauth_server_t.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

// Sets environment variables for the life of the object.
struct environment_t {
    // A null value unsets its variable and an empty one sets it to "". List a name once only: the
    // old values are put back in list order, so a second entry for it would have the last word
    // with the value the first one had set.
    explicit environment_t(QList<QPair<QByteArray, QByteArray>> const& values) {
        for (auto const& v : values) {
            // Read before the change. qgetenv gives a null array for an unset variable, which
            // keeps "unset" apart from "set to nothing" when the destructor puts it back.
            saved << qMakePair(v.first, qgetenv(v.first.constData()));
            if (v.second.isNull())
                qunsetenv(v.first.constData());
            else
                qputenv(v.first.constData(), v.second);
        }
    }
    // Runs at the end of the scope even when a failed ASSERT leaves the test early, so later tests
    // in this process don't inherit the values.
    ~environment_t() {
        for (auto const& v : saved)
            v.second.isNull() ? qunsetenv(v.first.constData()) : qputenv(v.first.constData(), v.second);
    }
    QList<QPair<QByteArray, QByteArray>> saved;
};

// GoogleTest builds a new fixture for each test, so each has its own server and the request counts
// checked below start from nothing.
class http_post : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running against a server that did not start.
    // The refresh token given differs from the "wrong" one that the error test sends.
    void SetUp() override { ASSERT_TRUE(server.start({"--refresh-token", "rt-1"})); }
    oauth_server_t server;
};

TEST_F(http_post, form_fields_arrive_as_given_with_the_chosen_headers) {
    // The "odd" value holds the characters that form encoding gives a meaning to. Sent raw, "&"
    // would start a new field, "=" would end a name and "+" would arrive as a blank.
    QList<QPair<QString, QString>> const fields = {
        {"client_id", "panel"},
        {"scope", "https://mail.example.org/SMTP.Send offline_access"},
        {"odd", QStringLiteral("a b&c=d+e/%ü\n;")},
        {"empty", ""},
    };
    http_t http(server.origin(), false);
    http.setHeaders({"X-Test: form-check"});
    httpresponse_t const r = http.postForm("/oauth2/devicecode", fields);
    ASSERT_EQ(r.getError(), 0) << r.getErrorText().toStdString();
    EXPECT_EQ(r.getData().toObject().value("user_code").toString(), "WDJB-MJHT");

    auto const seen = server.requests();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].value("content_type").toString(), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].value("accept").toString(), "application/json");
    EXPECT_EQ(seen[0].value("test_header").toString(), "form-check");
    QJsonObject const form = seen[0].value("form").toObject();
    // Needed beside the loop below: a missing key also reads as "", so a dropped "empty" field
    // would pass there. A field split at a raw "&" would show here as a fifth member.
    EXPECT_EQ(form.size(), fields.size());
    for (auto const& f : fields) EXPECT_EQ(form.value(f.first).toString(), f.second) << f.first.toStdString();
    // In the order given.
    EXPECT_TRUE(seen[0].value("body").toString().startsWith("client_id=panel&scope="))
        << seen[0].value("body").toString().toStdString();
}

// One client sends the same form twice and only setKeepErrorBody changes in between, so the
// difference in the body comes from that switch. The error and the status are the same either way.
TEST_F(http_post, an_error_answer_keeps_its_body_only_when_asked) {
    QList<QPair<QString, QString>> const refresh = {{"grant_type", "refresh_token"}, {"refresh_token", "wrong"}};
    http_t http(server.origin(), false);
    httpresponse_t const dropped = http.postForm("/token", refresh);
    EXPECT_EQ(dropped.getError(), httpresponse_t::StatusError);
    EXPECT_EQ(dropped.getStatus(), 400);
    EXPECT_TRUE(dropped.getBody().isEmpty());
    EXPECT_TRUE(dropped.getData().isUndefined());

    http.setKeepErrorBody(true);
    httpresponse_t const kept = http.postForm("/token", refresh);
    EXPECT_EQ(kept.getError(), httpresponse_t::StatusError);
    EXPECT_EQ(kept.getStatus(), 400);
    EXPECT_EQ(kept.getData().toObject().value("error").toString(), "invalid_grant");
}

TEST_F(http_post, no_proxy_is_taken_from_the_environment) {
    // A proxy that does not exist: a request that took it would fail.
    environment_t const env({{"http_proxy", "http://127.0.0.1:9"}, {"HTTP_PROXY", "http://127.0.0.1:9"},
        {"https_proxy", "http://127.0.0.1:9"}, {"ALL_PROXY", "http://127.0.0.1:9"}, {"all_proxy", "http://127.0.0.1:9"},
        {"no_proxy", QByteArray()}, {"NO_PROXY", QByteArray()}});
    // Made after the variables are set, so it would meet them whether it looked at construction or
    // at the request. no_proxy is unset above, since an exemption for loopback addresses would let
    // the test pass without proving anything.
    http_t http(server.origin(), false);
    httpresponse_t const r = http.postForm("/oauth2/devicecode", {{"client_id", "panel"}});
    EXPECT_EQ(r.getError(), 0) << r.getErrorText().toStdString();
    EXPECT_EQ(server.requests().size(), 1);
}

// --- https: the CA rules of the SMTP client ------------------------------------

enum class ca_t { none, trusted, other, missing };

// One row is one combination of CA settings and address, with the getError() value expected from
// it.
struct tls_row_t {
    const char* name;
    ca_t given;        // setCA
    ca_t environment;  // LIBSMTP_CA_FILE, as the host passes it (setCAOverride)
    const char* host;  // the address the server binds and the URL names
    int error;
};

void PrintTo(tls_row_t const& r, std::ostream* os) { *os << r.name; }

class http_tls : public ::testing::TestWithParam<tls_row_t> {
protected:
    // none leaves the switch for the null array at the end, which becomes an empty QString. The
    // test can therefore call both setters in every row, and an empty string stands for "not
    // given".
    QByteArray caPath(ca_t which) const {
        switch (which) {
        case ca_t::trusted: return server.caFile().toLocal8Bit();
        case ca_t::other: return server.otherCaFile().toLocal8Bit();
        case ca_t::missing: return QByteArray("/nonexistent/ca.pem");
        case ca_t::none: break;
        }
        return QByteArray();
    }
    oauth_server_t server;
};

// With "trusted_ca" the override is set to an empty string and the request still succeeds, so an
// empty override must leave the file of setCA in force.
TEST_P(http_tls, certificate_checked_against_the_ca_file_with_the_host_name) {
    tls_row_t const row = GetParam();
    ASSERT_TRUE(server.start({"--tls", "--host", row.host}));
    // The URL names the address the server is bound to, so "other_host_name" does reach it. That
    // row differs from "trusted_ca" in the address alone, which leaves the certificate's host name
    // as the reason for its failure.
    http_t http(server.origin(QString::fromLatin1(row.host)), false);
    http.setCA(QString::fromLocal8Bit(caPath(row.given)));
    http.setCAOverride(QString::fromLocal8Bit(caPath(row.environment)));
    httpresponse_t const r = http.postForm("/oauth2/devicecode", {{"client_id", "panel"}});
    EXPECT_EQ(r.getError(), row.error) << r.getErrorText().toStdString();
    // The form (a refresh token, in real use) reaches only a vouched-for server.
    EXPECT_EQ(server.requests().size(), row.error == 0 ? 1 : 0);
}

// The two "environment" rows belong together. If the override were added to the file of setCA
// instead of replacing it, the first would still pass, but "environment_wins_also_to_refuse" would
// find its trusted CA and connect. A file that is not there has an error of its own, apart from a
// failed handshake.
INSTANTIATE_TEST_SUITE_P(rules, http_tls,
    ::testing::Values(tls_row_t{"trusted_ca", ca_t::trusted, ca_t::none, "127.0.0.1", httpresponse_t::NoError},
        tls_row_t{"unrelated_ca", ca_t::other, ca_t::none, "127.0.0.1", httpresponse_t::TransportError},
        tls_row_t{"environment_wins", ca_t::other, ca_t::trusted, "127.0.0.1", httpresponse_t::NoError},
        tls_row_t{
            "environment_wins_also_to_refuse", ca_t::trusted, ca_t::other, "127.0.0.1", httpresponse_t::TransportError},
        tls_row_t{"missing_ca_file", ca_t::missing, ca_t::none, "127.0.0.1", httpresponse_t::CaFileMissing},
        tls_row_t{"other_host_name", ca_t::trusted, ca_t::none, "127.0.0.2", httpresponse_t::TransportError}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
