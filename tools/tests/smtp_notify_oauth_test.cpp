// smtp-notify's OAuth commands end to end: the loopback authorization
// server (tests/oauth_server.py) and a loopback SMTP receiver that accepts
// XOAUTH2 only with that server's current access token.

#include "loopback_smtp_t.h"
#include "oauth_server_t.h"
#include "tool_fixture_t.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Shared by the receiver's --user, the logins and the sender the tokens are used for. The login
// test also spells this address out in its expected "user:" line, so change both together.
const QString kUser = QStringLiteral("panel@example.org");

// Joins the tool, the authorization server and the receiver. A test starts the servers first,
// since the helpers below need their URLs and port, then logs in, then sends. Each step of the
// tool is a process of its own, so what one step learns reaches the next through the stored state.
class oauth_tool_t : public tool_fixture_t {
protected:
    // Overrides the base SetUp without calling it and starts no server: the tests need different
    // server options, which they pass themselves.
    void SetUp() override { ASSERT_TRUE(home.isValid()); }

    // The order matters: the receiver is given the path of the authorization server's token file,
    // so auth must be running before smtp starts. The extra options follow the fixed client id.
    void startServers(QStringList const& authOptions = {}) {
        ASSERT_TRUE(auth.start(QStringList{"--client-id", "panel-app"} + authOptions));
        // One pending answer before the grant makes a login poll twice, so the waiting path runs
        // in each login that keeps this script.
        auth.setControl(QJsonObject{{"device_script", QJsonArray{"authorization_pending"}}});
        ASSERT_TRUE(smtp.start(
            {"--user", kUser, "--oauth-token-file", auth.accessTokenFile(), "--mechs", "XOAUTH2", "--auth-required"}));
    }

    // Logs in with the custom provider against the loopback servers, then
    // points the settings at the SMTP receiver and adds a recipient.
    void loginAndPoint(QByteArray const& secret = {}) {
        // May be called twice in one test: a second call is a new login with new tokens, over the
        // same settings and recipient.
        QStringList args{"oauth", "login", "--provider", "custom", "--client-id", "panel-app", "--token-url",
            auth.tokenUrl(), "--device-url", auth.deviceUrl(), "--scope", "test.send offline_access", "--user", kUser};
        // Tests for null, not for empty: the default argument leaves the option out, while an
        // empty but non-null array would still pass it and give the tool empty input.
        if (!secret.isNull()) args << "--client-secret-stdin";
        tool_result_t const r = run(args, secret);
        // A fatal assertion in a helper returns from the helper alone; the calling test goes on
        // with its next statement.
        ASSERT_EQ(r.status, 0) << r.err.toStdString();
        transcript += r.out + r.err;
        // Done after the login because the custom provider leaves the server setting alone, and
        // after startServers because the port is known from then on.
        ok({"settings", "set", "--server", "127.0.0.1", "--port", QString::number(smtp.port()), "--connection", "TCP"});
        // Once: the same mailbox again is refused.
        if (ok({"recipients", "list"}).isEmpty()) ok({"recipients", "add", "ops@example.org"});
    }

    // Returns the result unchecked, since callers expect 0, 75 or 78. The output goes into the
    // transcript, which the held-notification test prints when its second send fails.
    tool_result_t send(QStringList const& extra = {}) {
        tool_result_t const r = run(QStringList{"send", "--subject", "Door", "--text", "open"} + extra);
        transcript += r.out + r.err;
        return r;
    }

    // Declared before smtp and so destroyed after it: the receiver holds the path of a token file
    // that belongs to this server.
    oauth_server_t auth;
    loopback_smtp_t smtp;
    QString transcript;  // everything the tool printed
};

// --- login through each provider ----------------------------------------------

struct provider_row_t {
    // Becomes the last part of the test's name, where GoogleTest accepts letters, digits and
    // underscores and wants no duplicates within a table.
    const char* name;
    QStringList args;        // after "oauth login"; @URL@ and @DEVICE@ are the loopback endpoints
    QByteArray secret;       // standard input for --client-secret-stdin (null: not given)
    const char* devicePath;  // the paths the server saw
    const char* tokenPath;
    // Checked twice: as the scope field of the device request and as the scope line of "oauth
    // show".
    const char* scope;
    const char* server;  // settings show after the login
    const char* connection;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the row
// type. Without it a failure would print the raw bytes of the row.
void PrintTo(provider_row_t const& r, std::ostream* os) { *os << r.name; }

// TEST_P needs a fixture that carries GetParam(), while the TEST_F tests use oauth_tool_t without
// one; hence a class for each table.
class oauth_login_test : public oauth_tool_t, public ::testing::WithParamInterface<provider_row_t> {};

// Runs a whole login for a provider, then checks in turn what the server was asked, what the tool
// stored and shows, and that a send works with the stored token.
TEST_P(oauth_login_test, device_login_stores_the_login_and_the_notifications_use_it) {
    provider_row_t const row = GetParam();
    // The server expects the secret without a line end, while the row's standard input ends in a
    // line feed. The login therefore passes only if the tool strips it.
    startServers(row.secret.isNull() ? QStringList{} : QStringList{"--client-secret", "cs-Qw7 secret"});
    // Starting values that differ from those of microsoft and google, so a row shows whether the
    // login replaced them (smtp.office365.com, STARTTLS) or kept them (old.example.org, SSL). The
    // user is stored here because no row passes --user.
    ok({"settings", "set", "--server", "old.example.org", "--user", kUser, "--connection", "SSL", "--port", "465"});
    QStringList args = QStringList{"oauth", "login"} + row.args;
    // The table is built before any server runs, so its rows hold placeholders that are filled in
    // now. Rows without them pass through unchanged.
    args.replaceInStrings("@URL@", auth.tokenUrl());
    args.replaceInStrings("@DEVICE@", auth.deviceUrl());
    QProcessEnvironment env = environment();
    // The microsoft and google rows name no URL; this variable sends their requests to the
    // loopback server, where the paths are checked below. It is set for this one run.
    env.insert("SMTP_NOTIFY_OAUTH_ORIGIN", auth.origin());
    tool_result_t const r = run(args, row.secret, &env);
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("open https://auth.example.org/device and enter the code WDJB-MJHT"))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("https://auth.example.org/device?user_code=WDJB-MJHT")) << r.out.toStdString();

    // The device request must come before any poll, so it is the first one the server recorded.
    auto const device = auth.requests().first();
    EXPECT_EQ(device.value("path").toString(), row.devicePath);
    EXPECT_EQ(device.value("form").toObject().value("scope").toString(), row.scope);
    auto const polls = auth.grants("urn:ietf:params:oauth:grant-type:device_code");
    ASSERT_EQ(polls.size(), 2) << "pending, then granted";
    EXPECT_EQ(polls.last().value("path").toString(), row.tokenPath);
    // Without a secret the form has no such field or an empty one: toString() of a missing value
    // gives a null QString, which compares equal to an empty one.
    EXPECT_EQ(polls.last().value("form").toObject().value("client_secret").toString(),
        row.secret.isNull() ? QString() : QStringLiteral("cs-Qw7 secret"));

    QString const shown = ok({"settings", "show"});
    EXPECT_TRUE(shown.contains(QStringLiteral("server: %1\n").arg(row.server))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("connection: %1\n").arg(row.connection))) << shown.toStdString();
    EXPECT_TRUE(shown.contains("authentication: XOAUTH2\n")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("user: panel@example.org\n")) << shown.toStdString();
    QString const login = ok({"oauth", "show"});
    EXPECT_TRUE(login.contains("refresh token: ********\n")) << login.toStdString();
    EXPECT_TRUE(login.contains("access token: ******** valid until ")) << login.toStdString();
    EXPECT_TRUE(login.contains(QStringLiteral("scope: %1\n").arg(row.scope))) << login.toStdString();
    // The masked lines above prove that both tokens are stored; these two checks prove that their
    // values are nowhere else in the output.
    EXPECT_FALSE(login.contains(auth.refreshToken()));
    EXPECT_FALSE(login.contains(auth.accessToken()));

    // Pointed at the loopback receiver, a notification goes out with the cached token.
    ok({"settings", "set", "--server", "127.0.0.1", "--port", QString::number(smtp.port()), "--connection", "TCP"});
    ok({"recipients", "add", "ops@example.org"});
    tool_result_t const sent = send();
    EXPECT_EQ(sent.status, 0) << sent.err.toStdString();
    EXPECT_TRUE(smtp.waitForMessages(1));
    // No refresh took place, so the token the receiver accepted is the one the login stored.
    EXPECT_EQ(auth.refreshCount(), 0);
}

// With --tenant contoso.example the tenant is the first part of both paths,
// /contoso.example/oauth2/v2.0/token; without it "organizations" takes that place. The custom row
// is the one that expects the earlier server and connection to survive.
INSTANTIATE_TEST_SUITE_P(providers, oauth_login_test,
    ::testing::Values(provider_row_t{"microsoft_tenant",
                          {"--provider", "microsoft", "--client-id", "panel-app", "--tenant", "contoso.example"},
                          QByteArray(), "/contoso.example/oauth2/v2.0/devicecode", "/contoso.example/oauth2/v2.0/token",
                          "https://outlook.office.com/SMTP.Send offline_access", "smtp.office365.com", "STARTTLS"},
        provider_row_t{"microsoft_default_tenant", {"--provider", "microsoft", "--client-id", "panel-app"},
            QByteArray(), "/organizations/oauth2/v2.0/devicecode", "/organizations/oauth2/v2.0/token",
            "https://outlook.office.com/SMTP.Send offline_access", "smtp.office365.com", "STARTTLS"},
        provider_row_t{"google_with_secret",
            {"--provider", "google", "--client-id", "panel-app", "--client-secret-stdin"},
            QByteArray("cs-Qw7 secret\n"), "/device/code", "/token", "https://mail.google.com/", "smtp.gmail.com",
            "STARTTLS"},
        provider_row_t{"custom_keeps_the_server",
            {"--provider", "custom", "--client-id", "panel-app", "--token-url", "@URL@", "--device-url", "@DEVICE@",
                "--scope", "test.send offline_access"},
            QByteArray(), "/oauth2/devicecode", "/oauth2/token", "test.send offline_access", "old.example.org", "SSL"}),
    [](auto const& info) { return std::string(info.param.name); });

// --- ways a login ends without one ------------------------------------------------

struct ending_row_t {
    const char* name;
    // Answers to the polls, in order: "denied" gets one wait and then the refusal. The default
    // script shows that a grant follows once the script is used up, so a tool that polled on after
    // the final error could still log in.
    QStringList script;
    const char* says;
};

void PrintTo(ending_row_t const& r, std::ostream* os) { *os << r.name; }

class oauth_login_ends_test : public oauth_tool_t, public ::testing::WithParamInterface<ending_row_t> {};

TEST_P(oauth_login_ends_test, exits_1_with_a_clear_message_and_stores_nothing) {
    startServers();
    // Replaces the script set by startServers, so it must come after that call and before the
    // login.
    auth.setControl(QJsonObject{{"device_script", QJsonArray::fromStringList(GetParam().script)}});
    ok({"settings", "set", "--server", "mail.example.org", "--user", kUser});
    // Taken after the settings are stored and before the login, so that any difference later comes
    // from the failed login.
    QString const before = snapshot();
    tool_result_t const r = run({"oauth", "login", "--provider", "custom", "--client-id", "panel-app", "--token-url",
        auth.tokenUrl(), "--device-url", auth.deviceUrl()});
    // A login that was tried and failed exits with 1; status 2 is what the refusal table below
    // expects for bad input.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains(GetParam().says)) << r.err.toStdString();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(ok({"oauth", "show"}), "not logged in (see smtp-notify oauth login --help)\n");
}

INSTANTIATE_TEST_SUITE_P(endings, oauth_login_ends_test,
    ::testing::Values(ending_row_t{"denied", {"authorization_pending", "access_denied"}, "the sign-in was refused"},
        ending_row_t{"expired", {"expired_token"}, "the code expired"}),
    [](auto const& info) { return std::string(info.param.name); });

// --- refreshes ------------------------------------------------------------------------

// Access tokens that live 30 s are never valid for the minute a send needs:
// each send (a new process each time) refreshes, and the rotated refresh
// token must have been kept by the one before.
TEST_F(oauth_tool_t, refresh_at_expiry_and_rotation_kept_across_restarts) {
    startServers({"--rotate", "--lifetime", "30"});
    loginAndPoint();
    for (int i = 1; i <= 3; ++i) {
        tool_result_t const r = send();
        ASSERT_EQ(r.status, 0) << i << ": " << r.err.toStdString();
        // The count is the total since the receiver started, not the number of new messages, hence
        // i and not 1.
        ASSERT_TRUE(smtp.waitForMessages(i));
        EXPECT_EQ(auth.refreshCount(), i);
    }
    // An explicit refresh after the three of the loop makes the fourth, and it works only with the
    // refresh token that the last send stored.
    tool_result_t const refreshed = run({"oauth", "refresh"});
    EXPECT_EQ(refreshed.status, 0) << refreshed.err.toStdString();
    EXPECT_TRUE(refreshed.out.startsWith("access token refreshed, valid until ")) << refreshed.out.toStdString();
    EXPECT_EQ(auth.refreshCount(), 4);
}

// Two processes with the same stored login need a new token at the same moment. One must do the
// refresh and the other take over its result: with --rotate, a second use of the old refresh token
// is what has to be avoided.
TEST_F(oauth_tool_t, two_processes_refreshing_at_once_both_send) {
    startServers({"--rotate", "--lifetime", "30"});
    loginAndPoint();
    // The login's token is too short-lived for a send: both refresh, slowly, so
    // that they overlap; the new tokens live an hour.
    auth.setControl(QJsonObject{{"delay", 1.0}, {"lifetime", 3600}});
    // Started directly and not through the send() helper, which would wait for the first process
    // before starting the second.
    QProcess a, b;
    QStringList const args{"send", "--subject", "Door", "--text", "open"};
    start(a, args, environment());
    start(b, args, environment());
    a.closeWriteChannel();
    b.closeWriteChannel();
    // Waits for one after the other, up to 60 s each; both run meanwhile, so the order of waiting
    // does not separate them.
    ASSERT_TRUE(a.waitForFinished(60000) && b.waitForFinished(60000));
    EXPECT_EQ(a.exitCode(), 0) << a.readAllStandardError().toStdString();
    EXPECT_EQ(b.exitCode(), 0) << b.readAllStandardError().toStdString();
    EXPECT_TRUE(smtp.waitForMessages(2));
    EXPECT_EQ(auth.refreshCount(), 1) << "the second process used the first one's token";
    // The next send uses the cached token; the rotated refresh token still works.
    auth.setControl(QJsonObject{});
    EXPECT_EQ(send().status, 0);
    // Still 1: the token now lives an hour, so this send had no need to refresh. The explicit
    // refresh that follows asks the server although the cached token is valid, which takes the
    // count from 1 to 2.
    EXPECT_EQ(auth.refreshCount(), 1);
    EXPECT_EQ(run({"oauth", "refresh"}).status, 0);
    EXPECT_EQ(auth.refreshCount(), 2);
}

struct refresh_fault_row_t {
    const char* name;
    // The value of the server's "token" control, which decides how its token endpoint answers from
    // then on.
    const char* mode;
    const char* says;  // in the errors of send and oauth refresh
    int status;        // of send: 78 held for a new login, 75 retried
};

void PrintTo(refresh_fault_row_t const& r, std::ostream* os) { *os << r.name; }

class oauth_refresh_fault_test : public oauth_tool_t, public ::testing::WithParamInterface<refresh_fault_row_t> {};

// The faulty endpoint is tried by a send and by an explicit refresh, since they report it
// differently: the send keeps the notification and exits with 78 or 75, the refresh exits with 1
// in each row.
TEST_P(oauth_refresh_fault_test, send_and_refresh_fail_with_the_value_and_nothing_is_sent) {
    // The short lifetime is essential: with a token that was still valid the send would never
    // reach the faulty endpoint and would succeed.
    startServers({"--lifetime", "30"});
    loginAndPoint();
    auth.setControl(QJsonObject{{"token", GetParam().mode}});
    tool_result_t const sent = send();
    EXPECT_EQ(sent.status, GetParam().status) << "kept in the outbox: held or retried";
    EXPECT_TRUE(sent.out.startsWith(GetParam().status == 78 ? "held 1: " : "queued 1: ")) << sent.out.toStdString();
    EXPECT_TRUE(smtp.messages().isEmpty());
    tool_result_t const refreshed = run({"oauth", "refresh"});
    EXPECT_EQ(refreshed.status, 1);
    EXPECT_TRUE(refreshed.err.contains(GetParam().says)) << refreshed.err.toStdString();
    // Once the endpoint works again (or, for a login refused, after a new
    // login), the next send goes out: the failure changed nothing stored.
    auth.setControl(QJsonObject{});
    // The QByteArray makes this a comparison of text; two char pointers would compare addresses. A
    // refused login cannot recover by itself, so that row checks the advice given, and the test of
    // the held notification covers the new login.
    if (QByteArray(GetParam().mode) == "invalid_grant")
        EXPECT_TRUE(refreshed.err.contains("log in again")) << refreshed.err.toStdString();
    else
        EXPECT_EQ(send().status, 0);
}

INSTANTIATE_TEST_SUITE_P(faults, oauth_refresh_fault_test,
    ::testing::Values(refresh_fault_row_t{"invalid_grant_is_held", "invalid_grant", "[22 OAuthLoginRequired]", 78},
        refresh_fault_row_t{"status_500_is_temporary", "status500", "[17 TemporaryFailure]", 75},
        refresh_fault_row_t{"not_json", "notjson", "[23 OAuthTokenFailed]", 75}),
    [](auto const& info) { return std::string(info.param.name); });

// A notification held because the login was refused stays held while the
// login stays the same (another process, the endpoint working again), and
// goes out after a new login.
TEST_F(oauth_tool_t, a_notification_held_for_a_refused_login_goes_after_a_new_login) {
    startServers({"--lifetime", "30"});
    loginAndPoint();
    auth.setControl(QJsonObject{{"token", "invalid_grant"}});
    // The refused refresh leaves notification 1 held. The control is reset right after, so from
    // here on the stored login is the one thing that still holds it back.
    ASSERT_EQ(send({"--rate", "0"}).status, 78);
    auth.setControl(QJsonObject{});
    EXPECT_TRUE(ok({"outbox", "list"}).startsWith("1\theld\t1\t")) << "the same login: still held";
    EXPECT_EQ(auth.refreshCount(), 1) << "the refused one only";
    // A second login over the first one. The helper finds the recipient already listed and does
    // not add it again.
    loginAndPoint();
    // This send brings a notification of its own, so the receiver must end up with two messages:
    // this one and the one held earlier. The list below then shows that the first was delivered.
    EXPECT_EQ(send({"--rate", "0"}).status, 0) << transcript.toStdString();
    ASSERT_TRUE(smtp.waitForMessages(2));
    QString const list = ok({"outbox", "list"});
    EXPECT_TRUE(list.startsWith("1\tdelivered\t2\t")) << list.toStdString();
}

TEST_F(oauth_tool_t, logout_removes_the_tokens) {
    startServers();
    loginAndPoint();
    tool_result_t const r = run({"oauth", "logout"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "logged out: the OAuth tokens are removed\n");
    // Logging out leaves the authentication setting as it was. The send below therefore still
    // wants a token, finds none and is held with 78; it does not go out in some other way.
    EXPECT_TRUE(r.err.contains("stays XOAUTH2")) << r.err.toStdString();
    EXPECT_EQ(ok({"oauth", "show"}), "not logged in (see smtp-notify oauth login --help)\n");
    EXPECT_EQ(send().status, 78) << "no token any more: held until the settings change";
    EXPECT_TRUE(smtp.messages().isEmpty());
}

// --- no secret in any output -------------------------------------------------------

TEST_F(oauth_tool_t, no_token_secret_or_device_code_in_any_output_at_log_level_6) {
    // Rotation and the short lifetime make the commands below replace the tokens again and again,
    // which gives more values to search for.
    startServers({"--rotate", "--lifetime", "30", "--client-secret", "cs-Zr5-secret"});
    QStringList secrets{"cs-Zr5-secret"};
    // The server reports its current tokens, and a refresh replaces them. This must therefore run
    // after each command, or the values used in between would be missing from the search.
    auto remember = [&] { secrets << auth.accessToken() << auth.refreshToken(); };
    {
        // Spelled out and not done with loginAndPoint, which logs in without --log-level; the
        // login itself must be searched at the full log level too.
        tool_result_t const r = run(
            {"--log-level", "6", "oauth", "login", "--provider", "custom", "--client-id", "panel-app", "--token-url",
                auth.tokenUrl(), "--device-url", auth.deviceUrl(), "--user", kUser, "--client-secret-stdin"},
            "cs-Zr5-secret\n");
        ASSERT_EQ(r.status, 0) << r.err.toStdString();
        transcript += r.out + r.err;
        remember();
    }
    ok({"settings", "set", "--server", "127.0.0.1", "--port", QString::number(smtp.port()), "--connection", "TCP"});
    ok({"recipients", "add", "ops@example.org"});
    for (QStringList const& c : {QStringList{"send", "--subject", "s", "--text", "t"}, QStringList{"oauth", "refresh"},
             QStringList{"oauth", "show"}, QStringList{"settings", "show"}, QStringList{"test"}}) {
        tool_result_t const r = run(QStringList{"--log-level", "6"} + c);
        EXPECT_EQ(r.status, 0) << c.join(' ').toStdString() << ": " << r.err.toStdString();
        transcript += r.out + r.err;
        remember();
    }
    // A refusal whose description repeats what was sent.
    auth.setControl(QJsonObject{{"token", "leaky"}});
    transcript += run({"--log-level", "6", "oauth", "refresh"}).err;
    transcript += run({"--log-level", "6", "send", "--subject", "s", "--text", "t"}).err;
    ASSERT_TRUE(smtp.waitForMessages(2));

    // The device code is known from the polls, which send it in their form. Requests without that
    // field add empty strings.
    for (QJsonObject const& r : auth.requests()) secrets << r.value("form").toObject().value("device_code").toString();
    // An empty string is contained in any text, so one left in the list would fail the search
    // below.
    secrets.removeAll(QString());
    secrets.removeDuplicates();
    // Keeps the search from passing with too little to look for. The client secret and the device
    // code make 2, the login's tokens 2 more, and send and "oauth refresh" add 2 each: 8, even if
    // no later command changes a token.
    ASSERT_GE(secrets.size(), 8);
    EXPECT_TRUE(transcript.contains("OAuth access token refreshed")) << "the log was on";
    for (QString const& s : secrets) {
        EXPECT_FALSE(transcript.contains(s)) << s.toStdString();
        EXPECT_FALSE(transcript.contains(QString::fromLatin1(s.toUtf8().toBase64()))) << s.toStdString();
        // The XOAUTH2 response as it goes over the wire. Base64 works on groups of three bytes, so
        // a secret inside this text may be encoded differently from the secret alone and needs its
        // own search. The literal is split after \x01 because the "a" of "auth" is a hexadecimal
        // digit and would become part of the escape.
        QByteArray const blob = "user=" + kUser.toUtf8() +
                                "\x01"
                                "auth=Bearer " +
                                s.toUtf8() + "\x01\x01";
        EXPECT_FALSE(transcript.contains(QString::fromLatin1(blob.toBase64()))) << s.toStdString();
    }
}

// --- bad input: status 2, nothing changed, nothing sent -------------------------------

struct oauth_refusal_row_t {
    const char* name;
    QStringList args;  // after "oauth login"; @URL@ and @DEVICE@ are the loopback endpoints
    // Standard input of the login; the rows without --client-secret-stdin leave it empty.
    QByteArray input;
    const char* says;
};

void PrintTo(oauth_refusal_row_t const& r, std::ostream* os) { *os << r.name; }

class oauth_refusal_test : public oauth_tool_t, public ::testing::WithParamInterface<oauth_refusal_row_t> {};

TEST_P(oauth_refusal_test, exits_2_changes_nothing_and_asks_no_server) {
    // The servers run although nothing may reach them: an empty request list proves something only
    // if a request could have arrived.
    startServers();
    ok({"settings", "set", "--server", "mail.example.org", "--user", kUser});
    // Both views are joined, so that a change to the settings or to the login shows up in one
    // comparison.
    QString const before = snapshot() + ok({"oauth", "show"});
    QStringList args = QStringList{"oauth", "login"} + GetParam().args;
    args.replaceInStrings("@URL@", auth.tokenUrl());
    args.replaceInStrings("@DEVICE@", auth.deviceUrl());
    tool_result_t const r = run(args, GetParam().input);
    EXPECT_EQ(r.status, 2) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains(GetParam().says)) << r.err.toStdString();
    EXPECT_EQ(snapshot() + ok({"oauth", "show"}), before);
    EXPECT_TRUE(auth.requests().isEmpty());
}

// A complete custom login to which a row adds the part under test, so the refusal can be traced to
// that part. The placeholders are filled in by the test.
QStringList custom(QStringList more = {}) {
    return QStringList{
               "--provider", "custom", "--client-id", "panel-app", "--token-url", "@URL@", "--device-url", "@DEVICE@"} +
           more;
}

// The secret rows sit at the edges: 16 * 1024 + 1 = 16385 bytes is one too many, and a lone line
// feed leaves an empty secret once it is removed. The row with NUL gives its length, 8, because a
// QByteArray made from a plain literal would end at the NUL after "se".
INSTANTIATE_TEST_SUITE_P(table, oauth_refusal_test,
    ::testing::Values(
        oauth_refusal_row_t{"unknown_provider", {"--provider", "yahoo", "--client-id", "x"}, {}, "unknown provider"},
        oauth_refusal_row_t{"no_client_id", {"--provider", "google"}, {}, "usage"},
        oauth_refusal_row_t{"custom_without_endpoints", {"--provider", "custom", "--client-id", "x"}, {},
            "needs --token-url and --device-url"},
        oauth_refusal_row_t{"http_to_a_remote_host",
            {"--provider", "custom", "--client-id", "x", "--token-url", "http://login.example.org/token",
                "--device-url", "@DEVICE@"},
            {}, "neither an https URL"},
        oauth_refusal_row_t{"tenant_for_google", {"--provider", "google", "--client-id", "x", "--tenant", "t"}, {},
            "microsoft provider only"},
        oauth_refusal_row_t{"tenant_with_a_path", {"--provider", "microsoft", "--client-id", "x", "--tenant", "a/b"},
            {}, "not a directory id"},
        oauth_refusal_row_t{
            "secret_on_the_command_line", custom({"--client-secret", "s"}), {}, "never taken from the command line"},
        oauth_refusal_row_t{"user_not_an_address", custom({"--user", "panel"}), {}, "not a plain e-mail address"},
        oauth_refusal_row_t{
            "secret_too_long", custom({"--client-secret-stdin"}), QByteArray(16 * 1024 + 1, 's'), "longer than 16 KiB"},
        oauth_refusal_row_t{"secret_with_nul", custom({"--client-secret-stdin"}), QByteArray("se\0cret\n", 8), "NUL"},
        oauth_refusal_row_t{
            "secret_not_utf8", custom({"--client-secret-stdin"}), QByteArray("se\xff\xfe\n"), "not UTF-8"},
        oauth_refusal_row_t{"secret_empty", custom({"--client-secret-stdin"}), QByteArray("\n"), "empty"}),
    [](auto const& info) { return std::string(info.param.name); });

// 16 KiB exactly, with its line feed, is a secret.
TEST_F(oauth_tool_t, a_secret_of_16_KiB_is_taken) {
    // The input is 16385 bytes long, as in the refused row "secret_too_long", but its last byte is
    // a line feed. The limit thus applies to the secret without its line end, and the server must
    // receive all 16384 characters.
    startServers({"--client-secret", QString(16 * 1024, QLatin1Char('s'))});
    tool_result_t const r =
        run({"oauth", "login", "--provider", "custom", "--client-id", "panel-app", "--token-url", auth.tokenUrl(),
                "--device-url", auth.deviceUrl(), "--user", kUser, "--client-secret-stdin"},
            QByteArray(16 * 1024, 's') + '\n');
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
}

}  // namespace

namespace {

// https endpoints with the CA rules of SMTP: vouched for by --ca-file (the
// test CA), refused without it (the system store does not know the test CA).
TEST_F(oauth_tool_t, https_endpoints_are_checked_against_the_ca_file) {
    // Starts the authorization server alone: nothing is sent here, so no receiver is needed.
    ASSERT_TRUE(auth.start({"--tls", "--client-id", "panel-app"}));
    QStringList const login{"oauth", "login", "--provider", "custom", "--client-id", "panel-app", "--token-url",
        auth.tokenUrl(), "--device-url", auth.deviceUrl(), "--user", kUser};
    // Makes sure that the endpoints really use TLS; with plain http the checks below would say
    // nothing about certificates.
    ASSERT_TRUE(auth.tokenUrl().startsWith("https://127.0.0.1:"));
    tool_result_t const refused = run(login);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.contains("could not start")) << refused.err.toStdString();
    EXPECT_TRUE(auth.requests().isEmpty()) << "nothing reaches an unverified server";

    // The same login with --ca-file as the one difference, so the earlier failure must come from
    // the certificate and not from the arguments.
    tool_result_t const r = run(QStringList{"--ca-file", auth.caFile()} + login);
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    // A new process that connects to the token endpoint again, so it is given the CA file again.
    tool_result_t const refreshed = run({"--ca-file", auth.caFile(), "oauth", "refresh"});
    EXPECT_EQ(refreshed.status, 0) << refreshed.err.toStdString();
    EXPECT_EQ(auth.refreshCount(), 1);
}

}  // namespace
