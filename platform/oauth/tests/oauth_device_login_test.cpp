// oauth_device_login_t (RFC 8628) against the loopback authorization
// server: each way a login ends, the polling intervals as the server saw
// them, and the presets' endpoints.

#include "oauth_fixture_t.h"

#include "oauth_device_login_t.h"
#include "oauth_provider_t.h"

#include <QJsonArray>

namespace {

using database::persistent::objects::ps_oauth_notify_t;

class device_login_t : public oauth_fixture_t {
protected:
    oauth_device_login_t::client_t client() const {
        // Filled by position in the order of client_t; all five members are QString, so a swapped
        // pair would still compile.
        return {server.deviceUrl(), server.tokenUrl(), kClientId, kClientSecret, "test.send offline_access"};
    }
    // The times of the device code polls, seconds.
    QList<double> pollTimes() const {
        QList<double> out;
        for (QJsonObject const& r : server.grants("urn:ietf:params:oauth:grant-type:device_code"))
            out << r.value("time").toDouble();
        return out;
    }
};

struct outcome_row_t {
    const char* name;
    // One answer is used up per poll; once none is left the server grants, so a script lists just
    // the answers before that.
    QStringList script;  // the server's answers to successive polls
    QJsonObject extra;   // more control
    oauth_device_login_t::outcome_t outcome;
    // An exact count: one more would mean that poll() went on after a final answer or past the
    // code's lifetime.
    int polls;
};

// GoogleTest prints the row's name through this on a failure, in place of the bytes of the struct.
void PrintTo(outcome_row_t const& r, std::ostream* os) { *os << r.name; }

class device_outcome_t : public device_login_t, public ::testing::WithParamInterface<outcome_row_t> {};

// Runs a whole login per row: start() must hand over the expected codes and addresses, poll() must
// end with the row's outcome after the row's number of polls, and the last message may hold
// neither the device code nor the client secret.
TEST_P(device_outcome_t, EndsAsTheServerSays) {
    outcome_row_t const row = GetParam();
    ASSERT_TRUE(server.start({"--client-id", kClientId, "--client-secret", kClientSecret, "--lifetime", "900"}));
    QJsonObject control = row.extra;
    control.insert("device_script", QJsonArray::fromStringList(row.script));
    server.setControl(control);

    oauth_device_login_t login(client(), QString());
    oauth_device_login_t::authorization_t a;
    QString message;
    ASSERT_TRUE(login.start(&a, &message)) << message;
    EXPECT_EQ(a.userCode, "WDJB-MJHT");
    EXPECT_EQ(a.verificationUri, "https://auth.example.org/device");
    EXPECT_EQ(a.verificationUriComplete, row.extra.value("complete").toBool(true)
                                             ? QStringLiteral("https://auth.example.org/device?user_code=WDJB-MJHT")
                                             : QString());
    EXPECT_EQ(a.interval, 1);

    ps_oauth_notify_t tokens;
    // Read before the poll, so before + 900 is the earliest expiry that the server's --lifetime of
    // 900 can give.
    qint64 const before = now();
    oauth_device_login_t::outcome_t const outcome = login.poll(&tokens, &message);
    EXPECT_EQ(outcome, row.outcome) << message;
    EXPECT_EQ(pollTimes().size(), row.polls);
    if (outcome == oauth_device_login_t::Granted) {
        EXPECT_EQ(tokens.refreshToken, server.refreshToken());
        EXPECT_EQ(tokens.accessToken, server.accessToken());
        EXPECT_GE(tokens.accessExpires, before + 900);
        EXPECT_EQ(tokens.tokenUrl, server.tokenUrl());
        EXPECT_EQ(tokens.clientId, kClientId);
        EXPECT_EQ(tokens.clientSecret, kClientSecret);
        EXPECT_EQ(tokens.scope, "test.send offline_access");
    } else {
        // An ending without a grant must give a reason and leave no refresh token in the login.
        EXPECT_FALSE(message.isEmpty());
        EXPECT_TRUE(tokens.refreshToken.isEmpty());
    }
    // The device code is a secret too.
    for (QJsonObject const& r : server.requests()) {
        // The test does not know the device code beforehand and reads it from the polls the server
        // recorded. A request without one gives an empty text, which every message would contain,
        // so it is skipped.
        QString const code = r.value("form").toObject().value("device_code").toString();
        if (!code.isEmpty()) {
            EXPECT_FALSE(message.contains(code));
        }
    }
    EXPECT_FALSE(message.contains(kClientSecret));
}

// In code_lifetime_over, with an interval of 1 s and a lifetime of 3 s, polls fit at 1 s and 2 s
// and the third would fall on the end of the lifetime, so two of the five scripted answers are
// used. In granted_without_refresh_token the server agrees, yet the outcome is Failed. The lambda
// makes the test names, for which GoogleTest takes letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(outcomes, device_outcome_t,
    ::testing::Values(outcome_row_t{"granted_at_once", {}, {}, oauth_device_login_t::Granted, 1},
        outcome_row_t{"pending_then_granted", {"authorization_pending", "authorization_pending"}, {},
            oauth_device_login_t::Granted, 3},
        outcome_row_t{"denied", {"authorization_pending", "access_denied"}, {}, oauth_device_login_t::AccessDenied, 2},
        outcome_row_t{"expired_token", {"expired_token"}, {}, oauth_device_login_t::Expired, 1},
        outcome_row_t{"code_lifetime_over",
            {"authorization_pending", "authorization_pending", "authorization_pending", "authorization_pending",
                "authorization_pending"},
            QJsonObject{{"device_expires_in", 3}}, oauth_device_login_t::Expired, 2},
        outcome_row_t{
            "granted_without_refresh_token", {}, QJsonObject{{"no_refresh", true}}, oauth_device_login_t::Failed, 1},
        outcome_row_t{
            "no_verification_uri_complete", {}, QJsonObject{{"complete", false}}, oauth_device_login_t::Granted, 1}),
    [](auto const& info) { return std::string(info.param.name); });

// The user is asked to open the verification URIs: https, or http to this
// host; anything else ends the login before a code is shown.
struct uri_row_t {
    const char* name;
    const char* key;  // verification_uri or verification_uri_complete
    const char* uri;
    bool usable;
};

void PrintTo(uri_row_t const& r, std::ostream* os) { *os << r.name; }

class device_uri_t : public device_login_t, public ::testing::WithParamInterface<uri_row_t> {};

TEST_P(device_uri_t, VerificationUrisMustBeHttpsOrLoopback) {
    uri_row_t const row = GetParam();
    ASSERT_TRUE(server.start({"--client-id", kClientId, "--client-secret", kClientSecret}));
    // Sets one field of the server's device answer and leaves the other alone, so a refusal comes
    // from the address under test.
    server.setControl(QJsonObject{{row.key, row.uri}});
    oauth_device_login_t login(client(), QString());
    oauth_device_login_t::authorization_t a;
    QString message;
    EXPECT_EQ(login.start(&a, &message), row.usable) << message;
    if (row.usable) return;
    // This matches verification_uri_complete too, since that name begins the same way. The message
    // has to name the field without repeating the refused address.
    EXPECT_TRUE(message.contains("verification_uri")) << message;
    EXPECT_FALSE(message.contains(row.uri)) << message;
    // A refused start must not leave part of an answer that a host could show.
    EXPECT_TRUE(a.verificationUri.isEmpty());
    ps_oauth_notify_t tokens;
    EXPECT_EQ(login.poll(&tokens, &message), oauth_device_login_t::Failed) << "no code to poll with";
}

// The no_host row has the right scheme but an empty host, so a check of the scheme alone would not
// catch it.
INSTANTIATE_TEST_SUITE_P(uris, device_uri_t,
    ::testing::Values(uri_row_t{"https", "verification_uri", "https://login.example.net/device", true},
        uri_row_t{"http_to_loopback", "verification_uri", "http://127.0.0.1:8080/device", true},
        uri_row_t{"http_to_localhost", "verification_uri_complete", "http://localhost/d?c=1", true},
        uri_row_t{"script", "verification_uri", "javascript:alert(1)", false},
        uri_row_t{"plain_http", "verification_uri", "http://login.example.net/device", false},
        uri_row_t{"data", "verification_uri", "data:text/html,hi", false},
        uri_row_t{"complete_plain_http", "verification_uri_complete",
            "http://login.example.net/device?user_code=WDJB-MJHT", false},
        uri_row_t{"complete_file", "verification_uri_complete", "file:///etc/passwd", false},
        uri_row_t{"no_host", "verification_uri", "https:///device", false}),
    [](auto const& info) { return std::string(info.param.name); });

// RFC 8628 3.5: every poll waits the interval; slow_down adds 5 s for good.
TEST_F(device_login_t, PollsAtTheIntervalAndSlowsDownByFiveSeconds) {
    ASSERT_TRUE(server.start({"--client-id", kClientId, "--client-secret", kClientSecret}));
    server.setControl(QJsonObject{{"device_script", QJsonArray{"slow_down", "authorization_pending"}}});
    oauth_device_login_t login(client(), QString());
    oauth_device_login_t::authorization_t a;
    QString message;
    ASSERT_TRUE(login.start(&a, &message)) << message;
    // The device code request is the last one so far, and its time starts the first interval. Both
    // this and the poll times are the server's, so they can be subtracted.
    double const issued = server.requests().last().value("time").toDouble();
    QList<int> waits;
    ps_oauth_notify_t tokens;
    ASSERT_EQ(login.poll(&tokens, &message, [&](int s) { waits << s; }), oauth_device_login_t::Granted) << message;
    // The interval starts at 1 s, slow_down makes it 1 + 5 = 6 s, and authorization_pending keeps
    // it there; the third poll finds the script used up and is granted.
    EXPECT_EQ(waits, (QList<int>{1, 6, 6}));
    QList<double> const t = pollTimes();
    ASSERT_EQ(t.size(), 3);
    // Only lower bounds, so a slow machine does not fail the test. The list of waits shows what
    // was announced; these show that the time did pass.
    EXPECT_GE(t[0] - issued, 1.0);
    EXPECT_GE(t[1] - t[0], 6.0);
    EXPECT_GE(t[2] - t[1], 6.0);
}

TEST_F(device_login_t, AnUnknownClientIsRefusedAtTheStart) {
    // The server is started for another id, so client() is refused at the device endpoint, before
    // there is a code to poll with.
    ASSERT_TRUE(server.start({"--client-id", "another-client"}));
    oauth_device_login_t login(client(), QString());
    oauth_device_login_t::authorization_t a;
    QString message;
    EXPECT_FALSE(login.start(&a, &message));
    EXPECT_TRUE(message.contains("invalid_client")) << message;
}

// --- presets --------------------------------------------------------------------------

struct preset_row_t {
    const char* name;
    const char* provider;
    const char* tenant;
    bool known;
    const char* tokenUrl;
};

void PrintTo(preset_row_t const& r, std::ostream* os) { *os << r.name; }

class preset_t : public ::testing::TestWithParam<preset_row_t> {};

TEST_P(preset_t, EndpointsOfTheProvider) {
    preset_row_t const row = GetParam();
    oauth_provider_t p;
    ASSERT_EQ(oauth_provider_t::preset(row.provider, row.tenant, &p), row.known);
    if (!row.known) return;
    EXPECT_EQ(p.tokenUrl, row.tokenUrl);
    EXPECT_EQ(p.port, 587);
    EXPECT_EQ(p.connection, "STARTTLS");
    // oauth_endpoint_t::post() makes the same check before it sends, so a preset that failed it
    // could not be used.
    EXPECT_TRUE(ps_oauth_notify_t::isAllowedEndpoint(p.tokenUrl) && ps_oauth_notify_t::isAllowedEndpoint(p.deviceUrl));
}

// The slash, dot-dot and query rows hold tenants that would change the path or add a query if they
// were put into the endpoint URL.
INSTANTIATE_TEST_SUITE_P(providers, preset_t,
    ::testing::Values(preset_row_t{"microsoft_default_tenant", "microsoft", "", true,
                          "https://login.microsoftonline.com/organizations/oauth2/v2.0/token"},
        preset_row_t{"microsoft_tenant_domain", "microsoft", "contoso.example", true,
            "https://login.microsoftonline.com/contoso.example/oauth2/v2.0/token"},
        preset_row_t{"microsoft_tenant_with_a_slash", "microsoft", "a/../b", false, ""},
        preset_row_t{"microsoft_tenant_dot_dot", "microsoft", "..", false, ""},
        preset_row_t{"microsoft_tenant_with_a_query", "microsoft", "x?y=1", false, ""},
        preset_row_t{"google", "google", "", true, "https://oauth2.googleapis.com/token"},
        preset_row_t{"google_takes_no_tenant", "google", "x", false, ""},
        preset_row_t{"unknown", "yahoo", "", false, ""}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
