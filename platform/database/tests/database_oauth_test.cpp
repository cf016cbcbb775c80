// The OAuth login stored with the SMTP settings (database_t) and its tokens
// refreshed through their own connection (oauth_store_t): what is refused,
// what is signalled, the refresh lease and the rotation guard.
#include "database_fixture_t.h"

#include "oauth_store_t.h"

#include <functional>

namespace database_test {
namespace {

using database::oauth_store_t;
using database::persistent::objects::ps_oauth_notify_t;

// The password is empty because this account authenticates with XOAUTH2, so the tests use it
// together with a login.
const ps_smtp_notify_t kAccount("smtp.example.org", 587, "panel@example.org", "", "STARTTLS", "XOAUTH2");

// A complete login that the store accepts. Only the refresh token varies, so two results with
// different arguments differ in that one field.
ps_oauth_notify_t login(QString const& refresh = QStringLiteral("rt-first-7Gq")) {
    ps_oauth_notify_t o;
    o.provider = "custom";
    o.tokenUrl = "https://login.example.org/tenant/token";
    o.clientId = "panel-client";
    o.clientSecret = "cs-Xy9";
    o.scope = "mail.send offline_access";
    o.refreshToken = refresh;
    o.accessToken = "at-first";
    o.accessExpires = 1900000000;
    return o;
}

// Runs in two stages: the first block writes and closes the database, then a new object on the
// same file shows what was really stored before the logout is tried.
TEST_F(database_fixture_t, LoginIsStoredWithTheSettingsAndLogoutKeepsThem) {
    {
        auto db = open();
        spies_t spies(*db);
        ASSERT_TRUE(db->storeSMTP(kAccount, login())) << db->lastError();
        // Settings and login go in with one call and give one signal, not one for each part.
        EXPECT_EQ(spies.smtp.count(), 1);
        EXPECT_EQ(db->getOAuth(), login());
        EXPECT_EQ(storedSMTP(*db), kAccount);
        // Storing the SMTP settings alone keeps the login.
        ps_smtp_notify_t moved = kAccount;
        // The port differs from kAccount's 587, so the 465 read after the logout proves that this
        // later store survived both the reopening and clearOAuth().
        moved.setPort(465);
        ASSERT_TRUE(db->storeSMTP(moved));
        EXPECT_EQ(db->getOAuth(), login());
    }
    auto db = open();
    EXPECT_EQ(db->getOAuth(), login());
    // New spies on the new object: the signals of the first block are not counted, so the logout
    // alone must account for the 1 expected below.
    spies_t spies(*db);
    ASSERT_TRUE(db->clearOAuth());
    EXPECT_EQ(spies.smtp.count(), 1);
    EXPECT_FALSE(db->getOAuth().isLoggedIn());
    EXPECT_EQ(db->getOAuth(), ps_oauth_notify_t());
    EXPECT_EQ(storedSMTP(*db).getPort(), 465);
    // Closes the database first, so the next open() reads the cleared login from the file and not
    // from this object's memory.
    db.reset();
    EXPECT_EQ(open()->getOAuth(), ps_oauth_notify_t());
}

// One way to spoil a login. The change is applied to an otherwise valid login, so a refusal can be
// traced to the field it touches.
struct refused_login_row_t {
    const char* name;
    std::function<void(ps_oauth_notify_t&)> change;
};

void PrintTo(refused_login_row_t const& r, std::ostream* os) { *os << r.name; }

class refused_login_t : public database_fixture_t, public ::testing::WithParamInterface<refused_login_row_t> {};

// Stores a good login, then tries to replace it with a spoiled one along with a different server.
// Signals, memory, error text and finally the reopened file are checked, since a half-done store
// could show in just one of them.
TEST_P(refused_login_t, NothingChangesNothingIsSignalledNoSecretInTheError) {
    auto db = open();
    ASSERT_TRUE(db->storeSMTP(kAccount, login()));
    // Token and secret differ from those already stored, so finding either text in the error would
    // mean that it came from the refused call.
    ps_oauth_notify_t bad = login("rt-second-Zk4");
    bad.clientSecret = "cs-second-Pw2";
    GetParam().change(bad);
    // Built after the good login is stored; otherwise that store's own signal would make the total
    // 1.
    spies_t spies(*db);
    ps_smtp_notify_t other = kAccount;
    // The settings alone would be a valid change, so an unchanged server shows that the refusal
    // covers both parts of the call.
    other.setServer("other.example.org");
    EXPECT_FALSE(db->storeSMTP(other, bad));
    EXPECT_EQ(spies.total(), 0);
    EXPECT_EQ(db->getOAuth(), login());
    EXPECT_EQ(storedSMTP(*db), kAccount) << "the settings are not stored without their login";
    for (const char* secret : {"rt-second-Zk4", "cs-second-Pw2"})
        EXPECT_FALSE(db->lastError().contains(secret)) << db->lastError();
    db.reset();
    EXPECT_EQ(open()->getOAuth(), login());
}

INSTANTIATE_TEST_SUITE_P(database, refused_login_t,
    ::testing::Values(refused_login_row_t{"http_to_a_remote_host",
                          [](ps_oauth_notify_t& o) { o.tokenUrl = "http://login.example.org/token"; }},
        refused_login_row_t{"other_scheme", [](ps_oauth_notify_t& o) { o.tokenUrl = "ftp://127.0.0.1/token"; }},
        refused_login_row_t{"no_url", [](ps_oauth_notify_t& o) { o.tokenUrl.clear(); }},
        refused_login_row_t{"empty_client_id", [](ps_oauth_notify_t& o) { o.clientId = " "; }},
        refused_login_row_t{"no_refresh_token", [](ps_oauth_notify_t& o) { o.refreshToken.clear(); }},
        refused_login_row_t{
            "refresh_token_with_a_control_character", [](ps_oauth_notify_t& o) { o.refreshToken += QChar(1); }},
        refused_login_row_t{
            "access_token_not_ascii", [](ps_oauth_notify_t& o) { o.accessToken = QStringLiteral("at-ü"); }},
        refused_login_row_t{"secret_with_a_line_break", [](ps_oauth_notify_t& o) { o.clientSecret += "\r\n"; }}),
    [](auto const& info) { return std::string(info.param.name); });

struct endpoint_row_t {
    const char* name;
    const char* url;
    bool allowed;
};

void PrintTo(endpoint_row_t const& r, std::ostream* os) { *os << r.name; }

// The rule is a static function of the text, so these tests need neither the folder nor a
// database.
class endpoint_rule_t : public ::testing::TestWithParam<endpoint_row_t> {};

TEST_P(endpoint_rule_t, HttpsOrHttpToLoopbackOnly) {
    EXPECT_EQ(ps_oauth_notify_t::isAllowedEndpoint(QString::fromLatin1(GetParam().url)), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(database, endpoint_rule_t,
    ::testing::Values(endpoint_row_t{"https", "https://login.example.org/common/oauth2/v2.0/token", true},
        endpoint_row_t{"https_upper_case_scheme", "HTTPS://login.example.org/token", true},
        endpoint_row_t{"http_loopback_v4", "http://127.0.0.1:8080/token", true},
        endpoint_row_t{"http_loopback_v4_other", "http://127.45.0.2/token", true},
        endpoint_row_t{"http_loopback_v6", "http://[::1]:8080/token", true},
        endpoint_row_t{"http_localhost", "http://localhost:8080/token", true},
        endpoint_row_t{"http_remote", "http://login.example.org/token", false},
        endpoint_row_t{"http_name_starting_like_loopback", "http://127.0.0.1.example.org/token", false},
        endpoint_row_t{"http_localhost_subdomain", "http://localhost.example.org/token", false},
        endpoint_row_t{"http_private_address", "http://192.168.1.10/token", false},
        endpoint_row_t{"user_info", "https://user:pw@login.example.org/token", false},
        endpoint_row_t{"fragment", "https://login.example.org/token#x", false},
        endpoint_row_t{"no_host", "https:///token", false}, endpoint_row_t{"file", "file:///etc/passwd", false}),
    [](auto const& info) { return std::string(info.param.name); });

// --- oauth_store_t ------------------------------------------------------------------

class oauth_store_fixture_t : public database_fixture_t {
public:
    // Overriding SetUp replaces the base version, so it is called first to check the folder that
    // open() needs.
    void SetUp() override {
        database_fixture_t::SetUp();
        db = open();
        ASSERT_TRUE(db->storeSMTP(kAccount, login()));
    }
    // Stays open for the whole test, so the store works on a file that a database object is using
    // at the same time.
    std::unique_ptr<database_t> db;
};

TEST_F(oauth_store_fixture_t, RotationIsStoredOnceAndReadFromTheFileWithoutASettingsSignal) {
    oauth_store_t store(file());
    ps_oauth_notify_t read;
    QString error;
    ASSERT_TRUE(store.read(&read, &error)) << error;
    EXPECT_EQ(read, login());

    spies_t spies(*db);
    ASSERT_EQ(store.takeLease("a", 10000, &error), oauth_store_t::LeaseTaken) << error;
    ASSERT_EQ(
        store.storeTokens("a", "rt-first-7Gq", "at-second", 1900003600, "rt-second", &error), oauth_store_t::Stored)
        << error;
    ASSERT_TRUE(store.read(&read, &error));
    EXPECT_EQ(read.refreshToken, "rt-second");
    EXPECT_EQ(read.accessToken, "at-second");
    EXPECT_EQ(read.accessExpires, 1900003600);
    EXPECT_TRUE(read.sameLogin(login()));

    // The database object of the same file reads the tokens silently.
    db->checkExternalChanges();
    EXPECT_EQ(db->getOAuth().refreshToken, "rt-second");
    EXPECT_EQ(spies.total(), 0);

    // A second refresh from the refresh token used before must not undo the rotation.
    EXPECT_EQ(store.storeTokens("b", "rt-first-7Gq", "at-stale", 1900007200, "rt-stale", &error),
        oauth_store_t::LoginChanged);
    // Without rotation the refresh token stays.
    ASSERT_EQ(store.storeTokens("a", "rt-second", "at-third", 1900007200, QString(), &error), oauth_store_t::Stored);
    ASSERT_TRUE(store.read(&read, &error));
    EXPECT_EQ(read.refreshToken, "rt-second");
    EXPECT_EQ(read.accessToken, "at-third");
}

TEST_F(oauth_store_fixture_t, OneLeaseHolderAtATimeAcrossConnections) {
    oauth_store_t first(file()), second(file());
    QString error;
    EXPECT_EQ(first.takeLease("first", 10000, &error), oauth_store_t::LeaseTaken) << error;
    EXPECT_EQ(second.takeLease("second", 10000, &error), oauth_store_t::LeaseBusy);
    EXPECT_EQ(first.takeLease("first", 10000, &error), oauth_store_t::LeaseTaken) << "the holder extends it";
    second.releaseLease("second");  // not the holder: nothing happens
    EXPECT_EQ(second.takeLease("second", 10000, &error), oauth_store_t::LeaseBusy);
    first.releaseLease("first");
    EXPECT_EQ(second.takeLease("second", 10000, &error), oauth_store_t::LeaseTaken);
    // Storing gives the lease back.
    ASSERT_EQ(
        second.storeTokens("second", "rt-first-7Gq", "at-2", 1900000001, QString(), &error), oauth_store_t::Stored);
    EXPECT_EQ(first.takeLease("first", -1, &error), oauth_store_t::LeaseTaken);
    // An expired lease (its holder died) does not block the others.
    EXPECT_EQ(second.takeLease("second", 10000, &error), oauth_store_t::LeaseTaken);
    // A new login drops the lease.
    ASSERT_TRUE(db->storeSMTP(kAccount, login("rt-relogin")));
    EXPECT_EQ(first.takeLease("first", 10000, &error), oauth_store_t::LeaseTaken);
    EXPECT_EQ(first.storeTokens("first", "rt-first-7Gq", "at-x", 1, "rt-x", &error), oauth_store_t::LoginChanged)
        << "a refresh begun before the new login must not replace it";
    EXPECT_EQ(db->getOAuth().refreshToken, "rt-relogin");
}

struct store_file_row_t {
    const char* name;
    std::function<void(QString const&)> make;
};

void PrintTo(store_file_row_t const& r, std::ostream* os) { *os << r.name; }

class oauth_store_refused_t : public database_fixture_t, public ::testing::WithParamInterface<store_file_row_t> {};

// The store expects an existing database: a path without one, or with something else in it, must
// fail without leaving a new file behind.
TEST_P(oauth_store_refused_t, ReadsNothingAndCreatesNothing) {
    const QString path = file();
    GetParam().make(path);
    const auto before = folderState();
    {
        oauth_store_t store(path);
        ps_oauth_notify_t read;
        QString error;
        EXPECT_FALSE(store.read(&read, &error));
        EXPECT_TRUE(error.contains(path)) << error;
        // LeaseFailed is kept apart from LeaseBusy: waiting for another holder would not help when
        // the file cannot be used.
        EXPECT_EQ(store.takeLease("a", 1000, &error), oauth_store_t::LeaseFailed);
    }
    // Compared after the store is destroyed, so anything written while closing would show as well.
    EXPECT_EQ(folderState(), before);
}

INSTANTIATE_TEST_SUITE_P(database, oauth_store_refused_t,
    ::testing::Values(store_file_row_t{"missing", [](QString const&) {}}, store_file_row_t{"text_file",
                                                                              [](QString const& p) {
                                                                                  QFile f(p);
                                                                                  ASSERT_TRUE(
                                                                                      f.open(QIODevice::WriteOnly));
                                                                                  f.write("not a database\n");
                                                                              }}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace database_test
