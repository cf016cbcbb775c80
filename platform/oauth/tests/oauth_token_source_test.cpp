// oauth_token_source_t against the loopback authorization server and real
// database files: when the cached token is used and when it is refreshed,
// rotation, refusals and faults, several sources and processes at once.

#include "oauth_fixture_t.h"

#include "oauth_token_source_t.h"
#include "smtp_client_t.h"

#include <QJsonArray>
#include <QProcess>

#include <chrono>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using database::oauth_store_t;

// --- cached or refreshed ----------------------------------------------------------

struct cache_row_t {
    const char* name;
    bool cached;    // an access token is stored
    // Not used when cached is false: the test then stores an empty token with expiry 0.
    int expiresIn;  // its expiry, seconds from now
    bool force;
    bool refreshes;
};

void PrintTo(cache_row_t const& r, std::ostream* os) { *os << r.name; }

class cache_rule_t : public oauth_fixture_t, public ::testing::WithParamInterface<cache_row_t> {};

TEST_P(cache_rule_t, CachedWhileValidForAMinuteMoreElseRefreshed) {
    // The rows of 61 and 59 s lie on either side of the one-minute limit. Stored at second 1000,
    // they expire at 1061 and 1059; a token has to last beyond 1060, so only the second one is
    // refreshed.
    cache_row_t const row = GetParam();
    startWith({"--lifetime", "1800"}, row.cached ? QStringLiteral("at-cached") : QString(),
        row.cached ? now() + row.expiresIn : 0);
    oauth_token_source_t source(dbPath(), QString());
    // The new expiry is counted from a moment during the call, so it is checked against the clock
    // on both sides. With before at 1000 and an answer at 1001, the expiry 2801 lies between 2800
    // and now() + 1800.
    qint64 const before = now();
    smtp_token_source_t::token_t const t = source.accessToken(row.force);
    ASSERT_TRUE(t.ok) << t.message;
    EXPECT_EQ(server.refreshCount(), row.refreshes ? 1 : 0);
    // Rows served from the cache must end here: no grant was made, and first() below needs one.
    if (!row.refreshes) {
        EXPECT_EQ(t.bearer, "at-cached");
        return;
    }
    EXPECT_EQ(t.bearer, server.accessToken());
    auto const s = stored();
    EXPECT_EQ(s.accessToken, t.bearer) << "the refreshed token is stored";
    EXPECT_GE(s.accessExpires, before + 1800);
    EXPECT_LE(s.accessExpires, now() + 1800);
    // What was sent: RFC 6749 section 6 with the client's credentials.
    QJsonObject const form = server.grants("refresh_token").first().value("form").toObject();
    EXPECT_EQ(form.value("refresh_token").toString(), kFirstRefresh);
    EXPECT_EQ(form.value("client_id").toString(), kClientId);
    EXPECT_EQ(form.value("client_secret").toString(), kClientSecret);
    EXPECT_EQ(form.value("scope").toString(), "test.send offline_access");
    // And the next call uses it.
    EXPECT_EQ(source.accessToken(false).bearer, t.bearer);
    // Still one: the second call was answered with the token just obtained, without asking the
    // server.
    EXPECT_EQ(server.refreshCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(rule, cache_rule_t,
    ::testing::Values(cache_row_t{"valid_for_an_hour", true, 3600, false, false},
        cache_row_t{"valid_for_61_s", true, 61, false, false}, cache_row_t{"valid_for_59_s", true, 59, false, true},
        cache_row_t{"expired", true, -10, false, true}, cache_row_t{"none_cached", false, 0, false, true},
        cache_row_t{"forced_although_valid", true, 3600, true, true}),
    [](auto const& info) { return std::string(info.param.name); });

// --- rotation ------------------------------------------------------------------------

TEST_F(oauth_fixture_t, RotatedRefreshTokenIsCommittedBeforeTheAccessTokenAndSurvivesARestart) {
    startWith({"--rotate"});
    {
        // This scope ends the first source before the second is made, so nothing but the file can
        // carry the rotated refresh token over.
        oauth_token_source_t source(dbPath(), QString());
        smtp_token_source_t::token_t const t = source.accessToken(false);
        ASSERT_TRUE(t.ok) << t.message;
        // By the time the token is handed out, the file holds the new refresh token.
        EXPECT_NE(server.refreshToken(), kFirstRefresh);
        EXPECT_EQ(stored().refreshToken, server.refreshToken());
        EXPECT_EQ(stored().accessToken, t.bearer);
    }
    // A new process (a new source on the file) refreshes with the rotated token.
    oauth_token_source_t restarted(dbPath(), QString());
    // refreshNow, because accessToken(false) could answer with the access token just stored and
    // leave the rotated refresh token untried.
    smtp_token_source_t::token_t const t = restarted.refreshNow();
    ASSERT_TRUE(t.ok) << t.message;
    EXPECT_EQ(t.bearer, server.accessToken());
    EXPECT_EQ(stored().refreshToken, server.refreshToken());
    EXPECT_EQ(server.refreshCount(), 2);
}

// The server rotated the refresh token but the file is locked until the
// store gives up: the new tokens are not used (the file keeps the old login,
// the access token is not handed out) until they are committed; the next
// call commits them without another refresh.
TEST_F(oauth_fixture_t, ARotatedRefreshTokenThatCannotBeStoredIsNotUsed) {
    startWith({"--rotate"}, "at-expired", now() - 5);
    // The delay gives the locker thread time to lock the file after the refresh has begun and
    // before its answer is to be stored.
    server.setControl(QJsonObject{{"delay", 1.0}});
    std::thread locker([this] {
        // Polls for about 5 s at most (500 times 10 ms), so the thread also ends when no refresh
        // arrives.
        for (int i = 0; i < 500 && server.refreshCount() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The refresh is on its way (the lease is taken): lock the file past
        // the store's busy wait.
        QProcess sq;
        sq.start("sqlite3", {dbPath()});
        ASSERT_TRUE(sq.waitForStarted());
        // The shell sleeps with its exclusive transaction open, which keeps other connections from
        // writing for 8 s. The rollback changes nothing, so what the file holds afterwards is the
        // work of the store alone.
        sq.write("BEGIN EXCLUSIVE;\n.shell sleep 8\nROLLBACK;\n");
        // End of input makes sqlite3 exit after the ROLLBACK; otherwise the wait below would run
        // to its 20 s limit.
        sq.closeWriteChannel();
        sq.waitForFinished(20000);
    });
    oauth_token_source_t source(dbPath(), QString());
    smtp_token_source_t::token_t const failed = source.accessToken(false);
    // Joined before the checks: stored() needs the lock gone, and an ASSERT that returned with the
    // thread still joinable would end the program through std::terminate.
    locker.join();
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.bearer.isEmpty()) << "the new access token is not handed out";
    EXPECT_EQ(failed.errorValue, smtp_client_t::TemporaryFailure) << failed.message;
    EXPECT_TRUE(failed.message.contains("cannot be stored")) << failed.message;
    EXPECT_EQ(server.refreshCount(), 1);
    EXPECT_EQ(stored().refreshToken, kFirstRefresh) << "the file keeps the login it had";
    EXPECT_EQ(stored().accessToken, "at-expired");

    server.setControl(QJsonObject{});
    // This has to be the same source: the new tokens are kept in it alone, while the file still
    // has the refresh token from before the rotation. A source made anew could only start another
    // refresh.
    smtp_token_source_t::token_t const later = source.accessToken(false);
    ASSERT_TRUE(later.ok) << later.message;
    EXPECT_EQ(later.bearer, server.accessToken());
    EXPECT_EQ(server.refreshCount(), 1) << "the kept tokens are committed, not refreshed again";
    EXPECT_EQ(stored().refreshToken, server.refreshToken());
    EXPECT_NE(server.refreshToken(), kFirstRefresh);
}

// The SMTP server refused the token given: one refresh; unless another
// source (another process) refreshed since, whose token is then used.
TEST_F(oauth_fixture_t, ARefusedTokenIsReplacedOnce) {
    // The stored token is good for another hour, so the first refresh below comes from force and
    // not from expiry.
    startWith({"--rotate"}, "at-cached", now() + 3600);
    oauth_token_source_t first(dbPath(), QString()), second(dbPath(), QString());
    ASSERT_EQ(first.accessToken(false).bearer, "at-cached");
    smtp_token_source_t::token_t const forced = first.accessToken(true);
    ASSERT_TRUE(forced.ok) << forced.message;
    EXPECT_NE(forced.bearer, "at-cached");
    EXPECT_EQ(server.refreshCount(), 1);
    EXPECT_EQ(first.accessToken(false).bearer, forced.bearer);

    // second has made no call yet, so it depends on the refresh token that first's forced refresh
    // wrote to the file. This raises the count from 1 to 2 and leaves first with an outdated
    // access token.
    smtp_token_source_t::token_t const other = second.refreshNow();
    ASSERT_TRUE(other.ok) << other.message;
    EXPECT_EQ(server.refreshCount(), 2);
    // first's token was replaced meanwhile: the server refusing it takes the new one.
    EXPECT_EQ(first.accessToken(true).bearer, other.bearer);
    // Still 2: force asks for a token other than the one refused. first last gave out
    // forced.bearer, and the file already holds a different one, so no request is needed.
    EXPECT_EQ(server.refreshCount(), 2);
}

// --- refusals and faults --------------------------------------------------------------

struct fault_row_t {
    const char* name;
    const char* mode;  // the server's "token" control, or "down" (server stopped)
    int error;
};

void PrintTo(fault_row_t const& r, std::ostream* os) { *os << r.name; }

class refresh_fault_t : public oauth_fixture_t, public ::testing::WithParamInterface<fault_row_t> {};

TEST_P(refresh_fault_t, ClearErrorLeaseGivenBackTokensKept) {
    fault_row_t const row = GetParam();
    startWith({}, "at-expired", now() - 5);
    // Taken before the fault is set up, to compare the whole login record afterwards and not just
    // its tokens.
    auto const before = stored();
    // The QByteArray makes this a comparison of text; two plain char pointers would be compared by
    // address.
    if (QByteArray(row.mode) == "down")
        server.stop();
    else
        server.setControl(QJsonObject{{"token", row.mode}});
    oauth_token_source_t source(dbPath(), QString());
    // Short limits, because the hang row ends only when the source stops waiting.
    source.setTimeouts(500, 1500);
    smtp_token_source_t::token_t const t = source.accessToken(false);
    EXPECT_FALSE(t.ok);
    EXPECT_TRUE(t.bearer.isEmpty());
    EXPECT_EQ(t.errorValue, row.error) << t.message;
    EXPECT_FALSE(t.message.isEmpty());
    // The refresh token, the client secret and the old access token must appear neither in the
    // message nor in a line logged since SetUp, the lines from storing the login included.
    for (QString const& secret : {QString(kFirstRefresh), QString(kClientSecret), QStringLiteral("at-expired")}) {
        EXPECT_FALSE(t.message.contains(secret)) << t.message;
        for (QString const& line : logged()) EXPECT_FALSE(line.contains(secret)) << line;
    }
    EXPECT_EQ(stored(), before) << "a failed refresh changes nothing";
    QString error;
    // source is still alive here, so the lease was released by the failed call itself and not by a
    // destructor. Were it still held, another holder would get LeaseBusy.
    EXPECT_EQ(oauth_store_t(dbPath()).takeLease("someone else", 1000, &error), oauth_store_t::LeaseTaken)
        << "the lease is given back";
}

// The error value tells the caller what can help: a refused grant or client needs a new login, a
// server that is failing, silent or down may be tried again later, and an answer that arrives but
// cannot be used is a token failure.
INSTANTIATE_TEST_SUITE_P(faults, refresh_fault_t,
    ::testing::Values(fault_row_t{"invalid_grant", "invalid_grant", smtp_client_t::OAuthLoginRequired},
        fault_row_t{"invalid_client", "invalid_client", smtp_client_t::OAuthLoginRequired},
        fault_row_t{"status_500", "status500", smtp_client_t::TemporaryFailure},
        fault_row_t{"hang", "hang", smtp_client_t::TemporaryFailure},
        fault_row_t{"server_down", "down", smtp_client_t::TemporaryFailure},
        fault_row_t{"huge_answer", "huge", smtp_client_t::OAuthTokenFailed},
        fault_row_t{"answer_over_one_mib", "big", smtp_client_t::OAuthTokenFailed},
        fault_row_t{"not_json", "notjson", smtp_client_t::OAuthTokenFailed},
        fault_row_t{"no_access_token", "noaccess", smtp_client_t::OAuthTokenFailed},
        fault_row_t{"description_repeats_the_secrets", "leaky", smtp_client_t::OAuthTokenFailed}),
    [](auto const& info) { return std::string(info.param.name); });

// --- expires_in from outside -------------------------------------------------------

struct expiry_row_t {
    const char* name;
    // A QJsonValue, so that a row can give a number, a string, null or an object, each sent as
    // that JSON type.
    QJsonValue expiresIn;  // Undefined: left out
    // 0 can stand for refusal because the shortest lifetime accepted is one second.
    qint64 lifetime;       // the token's lifetime taken, 0: refused
};

void PrintTo(expiry_row_t const& r, std::ostream* os) { *os << r.name; }

class expiry_rule_t : public oauth_fixture_t, public ::testing::WithParamInterface<expiry_row_t> {};

TEST_P(expiry_rule_t, ExpiresInFromOneSecondToOneYearElseAClearError) {
    expiry_row_t const row = GetParam();
    startWith({}, "at-expired", now() - 5);
    QJsonObject control;
    if (!row.expiresIn.isUndefined()) control.insert("expires_in", row.expiresIn);
    server.setControl(control);
    oauth_token_source_t source(dbPath(), QString());
    qint64 expires = 0;
    qint64 const before = now();
    smtp_token_source_t::token_t const t = source.refreshNow(&expires);
    qint64 const after = now();
    // Refused rows start with an expired token in the file, so finding it there afterwards shows
    // that the unusable answer did not overwrite it.
    if (row.lifetime == 0) {
        EXPECT_FALSE(t.ok);
        EXPECT_EQ(t.errorValue, smtp_client_t::OAuthTokenFailed);
        EXPECT_TRUE(t.message.contains("expires_in")) << t.message;
        EXPECT_EQ(stored().accessToken, "at-expired") << "nothing stored";
        return;
    }
    ASSERT_TRUE(t.ok) << t.message;
    // For fraction_cut, 900.9 counts as 900: with before at 1000 and after at 1001, the expiry has
    // to be 1900 or 1901.
    EXPECT_GE(expires, before + row.lifetime);
    EXPECT_LE(expires, after + row.lifetime);
    // The expiry handed to the caller and the one in the file must be the same number, not two
    // readings of the clock.
    EXPECT_EQ(stored().accessExpires, expires);
}

// The upper limit is inclusive: 365 * 24 * 3600 = 31536000 is taken and 31536001 refused. 1e300
// and "1e30" do not fit a qint64, so the range has to be checked on the double; converting first
// would be undefined behaviour.
INSTANTIATE_TEST_SUITE_P(values, expiry_rule_t,
    ::testing::Values(expiry_row_t{"number", 900, 900}, expiry_row_t{"number_in_a_string", "900", 900},
        expiry_row_t{"fraction_cut", 900.9, 900}, expiry_row_t{"one_second", 1, 1},
        expiry_row_t{"one_year", 365.0 * 24 * 3600, 365LL * 24 * 3600},
        expiry_row_t{"left_out_one_hour", QJsonValue(QJsonValue::Undefined), 3600},
        expiry_row_t{"null_one_hour", QJsonValue(QJsonValue::Null), 3600}, expiry_row_t{"zero", 0, 0},
        expiry_row_t{"negative", -60, 0}, expiry_row_t{"a_year_and_a_second", 365.0 * 24 * 3600 + 1, 0},
        expiry_row_t{"huge_number", 1e300, 0}, expiry_row_t{"huge_number_in_a_string", "1e30", 0},
        expiry_row_t{"word", "soon", 0}, expiry_row_t{"object", QJsonObject{{"s", 1}}, 0}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(oauth_fixture_t, NoLoginStoredNeedsALogin) {
    // Opens the file without storing a login. No server is started either, so the error has to
    // come from the missing login and not from a request.
    database::database_t db(dbPath());
    ASSERT_TRUE(db.isOpen());
    oauth_token_source_t source(dbPath(), QString());
    smtp_token_source_t::token_t const t = source.accessToken(false);
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.errorValue, smtp_client_t::OAuthLoginRequired);
}

// https with the CA rules of the SMTP client.
TEST_F(oauth_fixture_t, HttpsEndpointVouchedForByTheCaFile) {
    ASSERT_TRUE(server.start(
        {"--tls", "--client-id", kClientId, "--client-secret", kClientSecret, "--refresh-token", kFirstRefresh}));
    storeLogin(server.tokenUrl());
    ASSERT_TRUE(server.tokenUrl().startsWith("https://"));
    {
        // Nothing creates no-ca.pem in the temporary directory. The source has to report that
        // before it sends the refresh token, which is why the server's count stays 0.
        oauth_token_source_t missing(dbPath(), dir.filePath("no-ca.pem"));
        smtp_token_source_t::token_t const t = missing.accessToken(false);
        EXPECT_EQ(t.errorValue, smtp_client_t::CaFileMissing) << t.message;
        EXPECT_EQ(server.refreshCount(), 0);
    }
    oauth_token_source_t source(dbPath(), server.caFile());
    smtp_token_source_t::token_t const t = source.accessToken(false);
    ASSERT_TRUE(t.ok) << t.message;
    EXPECT_EQ(t.bearer, server.accessToken());
}

// --- several at once ----------------------------------------------------------------

// Threads with a source each (as engine rebuilds leave one per client) and
// processes: one refresh, whose rotated token everyone then uses.
TEST_F(oauth_fixture_t, SourcesInThreadsAtOnceRefreshOnce) {
    startWith({"--rotate"}, "at-expired", now() - 5);
    // Holds the first refresh open for half a second, so that the other threads find its lease
    // taken instead of a token already stored.
    server.setControl(QJsonObject{{"delay", 0.5}});
    // Sized before the threads start: each writes only to its own slot and the vector never
    // reallocates, so the references stay valid and no lock is needed. The results are read after
    // the joins.
    std::vector<smtp_token_source_t::token_t> got(4);
    std::vector<std::thread> threads;
    for (auto& slot : got)
        threads.emplace_back([&slot, this] { slot = oauth_token_source_t(dbPath(), QString()).accessToken(false); });
    for (auto& t : threads) t.join();
    for (auto const& t : got) {
        ASSERT_TRUE(t.ok) << t.message;
        EXPECT_EQ(t.bearer, server.accessToken());
    }
    EXPECT_EQ(server.refreshCount(), 1);
    EXPECT_EQ(stored().refreshToken, server.refreshToken());
}

TEST_F(oauth_fixture_t, ProcessesAtOnceRefreshOnceAndKeepTheRotatedToken) {
    startWith({"--rotate"}, "at-expired", now() - 5);
    // Slow answers, so that the processes overlap.
    server.setControl(QJsonObject{{"delay", 1.0}});
    std::vector<std::unique_ptr<QProcess>> processes;
    // start() does not wait for the process to end, so all three run together; the waiting is left
    // to a loop of its own.
    for (int i = 0; i < 3; ++i) {
        processes.push_back(std::make_unique<QProcess>());
        processes.back()->start(QStringLiteral(OAUTH_REFRESHER), {dbPath(), QString()});
    }
    QStringList answers;
    for (auto& p : processes) {
        ASSERT_TRUE(p->waitForFinished(30000));
        answers << QString::fromUtf8(p->readAllStandardOutput()).trimmed();
    }
    // The refresher turns its log output off on stdout, so after trimming the whole output is "ok
    // " and the token. A failed one would show its "fail" line here.
    for (QString const& a : answers) EXPECT_EQ(a, "ok " + server.accessToken()) << answers.join(" | ");
    EXPECT_EQ(server.refreshCount(), 1);
    EXPECT_EQ(stored().refreshToken, server.refreshToken());
    // And the rotated token still refreshes.
    server.setControl(QJsonObject{});
    // refreshNow goes to the server even though a new access token is stored, so it succeeds only
    // if the refresh token left in the file is one the server still accepts.
    smtp_token_source_t::token_t const later = oauth_token_source_t(dbPath(), QString()).refreshNow();
    EXPECT_TRUE(later.ok) << later.message;
}

}  // namespace
