// Files written by earlier schema versions (kept under tests/data, made by
// the code of their time) open, keep every value and gain the new ones; a
// migration that cannot finish leaves the file as it was.
#include "database_fixture_t.h"

#include "classlogs.h"

#include <QProcess>

#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <sys/stat.h>

namespace database_test {
namespace {

qint64 userVersion(QString const& path) {
    sqlite3* raw = nullptr;
    qint64 version = -1;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            version = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(raw);
    return version;
}

// Records the database's log lines while alive.
struct log_capture_t {
    log_capture_t() {
        id = utility::logs::classlogs::getInstance()->addObserver([this](utility::logs::record_t const& r) {
            std::lock_guard<std::mutex> lock(mutex);
            lines << r.message;
        });
    }
    ~log_capture_t() { utility::logs::classlogs::getInstance()->removeObserver(id); }
    QStringList taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    int id = 0;
    std::mutex mutex;
    QStringList lines;
};

class migration_t : public database_fixture_t {
public:
    // A copy of a kept file as home.db, owner-only like every file of ours.
    QString copyOf(QString const& kept) {
        const QString path = file();
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(QStringLiteral(LIBSMTP_TEST_DIR "/data/") + kept, path)) << kept;
        ::chmod(QFile::encodeName(path).constData(), 0600);
        return path;
    }
};

// What tests/data/notify-v1.db holds (see tests/data/README.md).
void expectVersion1Values(database_t const& db) {
    const ps_smtp_notify_t smtp = database_fixture_t::storedSMTP(db);
    EXPECT_EQ(smtp.getServer(), "mail.example.org");
    EXPECT_EQ(smtp.getPort(), 587);
    EXPECT_EQ(smtp.getUsername(), "relay-user");
    EXPECT_EQ(smtp.getPassword(), "v1-Secret pass");
    EXPECT_EQ(smtp.getConnType(), "STARTTLS");
    EXPECT_EQ(smtp.getAuthType(), "LOGIN");
    const auto emails = database_fixture_t::storedEmails(db);
    EXPECT_EQ(emails.keys(), (QStringList{"0000000001", "0000000002"}));
    EXPECT_EQ(emails.value("0000000001"), ps_email_notify_t("ops@example.org", "Ops Team"));
    EXPECT_EQ(emails.value("0000000002"), ps_email_notify_t("night@example.org", "Night Desk"));
    EXPECT_EQ(db.getBrand(), type_brand_t::VARNEK);
    EXPECT_EQ(db.getRealtime()->getDbs()->getInstallation()->getDescription(), "Villa Rossi");
    EXPECT_EQ(database_fixture_t::storedDevices(db),
        (QMap<QString, QPair<QString, QString>>{
            {"broker1", {"localbroker", "SN-1"}}, {"sensor7", {"sensor", "SN-7"}}}));
}

TEST_F(migration_t, Version1FileKeepsEveryValueAndGetsAnEmptySender) {
    const QString path = copyOf("notify-v1.db");
    ASSERT_EQ(userVersion(path), 1);
    log_capture_t log;
    {
        auto db = open(path);
        ASSERT_TRUE(db->isOpen());
        expectVersion1Values(*db);
        EXPECT_TRUE(storedSMTP(*db).getSender().isEmpty());
        // The key counter is kept: no key is handed out twice.
        EXPECT_EQ(db->addEmail("third@example.org", ""), "0000000003");
        ps_smtp_notify_t s = storedSMTP(*db);
        s.setSender("alerts@example.org");
        ASSERT_TRUE(db->storeSMTP(s)) << db->lastError();
    }
    EXPECT_EQ(userVersion(path), database_t::schemaVersion());
    EXPECT_EQ(log.taken().filter("migrated from schema version 1").size(), 1) << log.taken().join('\n');

    auto db = open(path);
    EXPECT_EQ(storedSMTP(*db).getSender(), "alerts@example.org");
    EXPECT_EQ(storedSMTP(*db).getPassword(), "v1-Secret pass");
    EXPECT_EQ(log.taken().filter("migrated from").size(), 1) << "a migrated file is migrated once";
}

TEST_F(migration_t, Version2FileKeepsEveryValueAndHasNoLogin) {
    const QString path = copyOf("notify-v2.db");
    ASSERT_EQ(userVersion(path), 2);
    {
        auto db = open(path);
        ASSERT_TRUE(db->isOpen());
        const ps_smtp_notify_t smtp = storedSMTP(*db);
        EXPECT_EQ(smtp, [] {
            ps_smtp_notify_t s("smtp.example.net", 465, "apikey", "v2-Secret pass", "SSL", "PLAIN");
            s.setSender("alerts@example.org");
            return s;
        }());
        EXPECT_EQ(storedEmails(*db).keys(), (QStringList{"0000000001", "0000000002"}));
        EXPECT_EQ(storedEmails(*db).value("0000000002"), ps_email_notify_t("night@example.org", "Night Desk"));
        EXPECT_EQ(db->getBrand(), type_brand_t::SOLK);
        EXPECT_EQ(db->getRealtime()->getDbs()->getInstallation()->getDescription(), "Casa Bianca");
        EXPECT_EQ(storedDevices(*db), (QMap<QString, QPair<QString, QString>>{{"broker1", {"localbroker", "SN-1"}}}));
        EXPECT_FALSE(db->getOAuth().isLoggedIn());
        database::persistent::objects::ps_oauth_notify_t login;
        login.tokenUrl = "https://login.example.org/token";
        login.clientId = "panel";
        login.refreshToken = "rt-1";
        ASSERT_TRUE(db->storeSMTP(smtp, login)) << db->lastError();
    }
    EXPECT_EQ(userVersion(path), database_t::schemaVersion());
    auto db = open(path);
    EXPECT_EQ(db->getOAuth().refreshToken, "rt-1");
    EXPECT_EQ(storedSMTP(*db).getSender(), "alerts@example.org");
}

// Several processes opening the same old file at once: one migrates, the
// others find it migrated (the version is read again inside the write
// transaction), and every one of them writes.
TEST_F(migration_t, ProcessesOpeningTheOldFileTogetherAllSucceed) {
    const QString path = copyOf("notify-v1.db");
    std::vector<std::unique_ptr<QProcess>> writers;
    for (int i = 0; i < 4; ++i) {
        writers.push_back(std::make_unique<QProcess>());
        writers.back()->start(
            QStringLiteral(DATABASE_WRITER), {path, "email", QStringLiteral("w%1@example.org").arg(i), "writer"});
    }
    for (auto& w : writers) {
        ASSERT_TRUE(w->waitForFinished(30000));
        EXPECT_EQ(w->exitCode(), 0) << w->readAllStandardError().toStdString();
    }
    auto db = open(path);
    EXPECT_EQ(storedEmails(*db).keys(),
        (QStringList{"0000000001", "0000000002", "0000000003", "0000000004", "0000000005", "0000000006"}));
    EXPECT_EQ(storedSMTP(*db).getPassword(), "v1-Secret pass");
    EXPECT_EQ(userVersion(path), database_t::schemaVersion());
}

struct blocked_row_t {
    const char* name;
    // Prepares the copied file; returns what must be undone after the open
    // (e.g. a connection that holds a lock), run before the file is compared.
    std::function<std::function<void()>(QString const&)> prepare;
    const char* says;  // part of lastError()
};

void PrintTo(blocked_row_t const& r, std::ostream* os) { *os << r.name; }

class blocked_migration_t : public migration_t, public ::testing::WithParamInterface<blocked_row_t> {};

TEST_P(blocked_migration_t, LeavesTheFileUntouchedWithAClearError) {
    const QString path = copyOf("notify-v1.db");
    const std::function<void()> release = GetParam().prepare(path);
    const QByteArray before = sha256(path);
    {
        database_t db(path);
        EXPECT_FALSE(db.isOpen());
        EXPECT_TRUE(db.lastError().contains(path)) << db.lastError();
        EXPECT_TRUE(db.lastError().contains("cannot migrate")) << db.lastError();
        EXPECT_TRUE(db.lastError().contains(GetParam().says)) << db.lastError();
        EXPECT_FALSE(db.storeSMTP(ps_smtp_notify_t()));
    }
    if (release) release();
    EXPECT_EQ(sha256(path), before);
    EXPECT_EQ(userVersion(path), 1);
    // Once nothing is in the way, the same file migrates.
    if (std::string(GetParam().name) == "locked_by_another_writer") {
        auto db = open(path);
        expectVersion1Values(*db);
    }
}

INSTANTIATE_TEST_SUITE_P(database, blocked_migration_t,
    ::testing::Values(
        // Another program holds a write transaction for longer than the busy time-out.
        blocked_row_t{"locked_by_another_writer",
            [](QString const& path) -> std::function<void()> {
                sqlite3* other = nullptr;
                EXPECT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &other), SQLITE_OK);
                EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
                return [other] {
                    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
                    sqlite3_close(other);
                };
            },
            "locked"},
        // A step that fails: everything before it in the migration is rolled back.
        blocked_row_t{"a_step_fails",
            [](QString const& path) -> std::function<void()> {
                rawSql(path, "ALTER TABLE smtp ADD COLUMN sender INTEGER;");
                return {};
            },
            "duplicate column"},
        // A later step fails: the earlier ones (the sender column) are rolled back too.
        blocked_row_t{"a_later_step_fails",
            [](QString const& path) -> std::function<void()> {
                rawSql(path, "CREATE TABLE oauth_lease (x INTEGER);");
                return {};
            },
            "already exists"}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace database_test
