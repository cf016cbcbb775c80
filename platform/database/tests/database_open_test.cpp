// Files that cannot be opened or are not ours give an error and stay as
// they were, byte for byte, with nothing created beside them. A new file is
// readable by its owner only.
#include "database_fixture_t.h"

#include <sqlite3.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace database_test {
namespace {

// Replaces the whole content. The bytes reach the disk when the QFile is destroyed on return, so
// callers can hash or open the file at once.
void writeFile(QString const& path, QByteArray const& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

struct refused_row_t {
    const char* name;
    std::function<void(QString const&)> make;
};

// Every row leaves a file at home.db that must be refused; the rows differ in how far into the
// file one must look to see that.
class refused_file_t : public database_fixture_t, public ::testing::WithParamInterface<refused_row_t> {};

TEST_P(refused_file_t, ErrorAndTheFileUntouched) {
    const QString path = file();
    GetParam().make(path);
    const auto before = folderState();
    // A fatal assertion inside make only returns from make, so this stops the test if the file was
    // never written.
    ASSERT_TRUE(before.contains("home.db"));
    {
        database_t db(path);
        EXPECT_FALSE(db.isOpen());
        EXPECT_TRUE(db.lastError().contains(path)) << db.lastError();
        // A refused database stays usable as an object: writes report failure, addEmail() returns
        // no key, and reads give default settings.
        EXPECT_FALSE(db.storeSMTP(ps_smtp_notify_t()));
        EXPECT_TRUE(db.addEmail("a@example.org", "").isEmpty());
        EXPECT_EQ(storedSMTP(db), ps_smtp_notify_t());
    }
    // Compared after the object is gone, so log files left over or content changed on closing
    // would be noticed too.
    EXPECT_EQ(folderState(), before);
}

INSTANTIATE_TEST_SUITE_P(database, refused_file_t,
    ::testing::Values(
        refused_row_t{"text_file", [](QString const& p) { writeFile(p, "server=mail.example.org\nport=25\n"); }},
        refused_row_t{"short_binary", [](QString const& p) { writeFile(p, QByteArray("\x00\x01\x02", 3)); }},
        refused_row_t{"sqlite_magic_only", [](QString const& p) { writeFile(p, QByteArray("SQLite format 3\0", 16)); }},
        refused_row_t{"sqlite_magic_then_garbage",
            [](QString const& p) { writeFile(p, QByteArray("SQLite format 3\0", 16) + QByteArray(4080, 'x')); }},
        refused_row_t{"other_sqlite_database",
            [](QString const& p) { rawSql(p, "CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('keep me');"); }},
        refused_row_t{"other_sqlite_database_wal",
            [](QString const& p) {
                rawSql(p, "PRAGMA journal_mode=WAL; CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('x');");
            }},
        refused_row_t{"other_application_id",
            [](QString const& p) {
                rawSql(p, "PRAGMA application_id = 42; PRAGMA user_version = 1; CREATE TABLE smtp (x);");
            }},
        refused_row_t{"newer_schema",
            [](QString const& p) {
                {
                    database_t db(p);
                    ASSERT_TRUE(db.isOpen());
                    db.addEmail("keep@example.org", "");
                }
                const QByteArray newer =
                    "PRAGMA user_version = " + QByteArray::number(database_t::schemaVersion() + 1) + ";";
                rawSql(p, newer.constData());
            }},
        refused_row_t{"ours_without_schema_version",
            [](QString const& p) {
                {
                    database_t db(p);
                    ASSERT_TRUE(db.isOpen());
                }
                rawSql(p, "PRAGMA user_version = 0;");
            }}),
    [](auto const& info) { return std::string(info.param.name); });

// Another program holds the file open with unmerged log pages: the file's
// header is stale, the log tells what the file is.
struct held_open_row_t {
    const char* name;
    bool oursFirst;   // the file is made by us first
    const char* sql;  // then run by the other program, its pages kept in the log
    const char* says;
};

// Here the main file alone gives the wrong answer, so the database must read through the log and
// still leave both as they are.
class held_open_t : public database_fixture_t, public ::testing::WithParamInterface<held_open_row_t> {};

TEST_P(held_open_t, RefusedFromWhatTheLogHoldsAndUntouched) {
    const held_open_row_t& row = GetParam();
    const QString path = file();
    // The block closes our object before the other program starts, so that program is the only one
    // with the file open.
    if (row.oursFirst) {
        auto db = open();
        db->addEmail("keep@example.org", "");
    }
    // Must stay open until the last comparison: closing the last connection would merge the log
    // into the file and delete it.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &other), SQLITE_OK);
    // Automatic checkpoints are switched off, so the pages written by row.sql stay in the log and
    // the main file keeps its old header.
    const QByteArray sql = QByteArray("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; ") + row.sql;
    ASSERT_EQ(sqlite3_exec(other, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    // The -shm index is shared memory every reader marks; the content is
    // the database and its log.
    auto content = [&] {
        auto state = folderState();
        state.remove("home.db-shm");
        return state;
    };
    const auto before = content();
    // Without a log on disk the test would only repeat the plain refusals above.
    ASSERT_TRUE(before.contains("home.db-wal"));
    {
        database_t db(path);
        EXPECT_FALSE(db.isOpen());
        EXPECT_TRUE(db.lastError().contains(row.says)) << db.lastError();
    }
    EXPECT_EQ(content(), before);
    // The index is left out of the content comparison but its name is checked here, together with
    // the absence of any other file.
    EXPECT_EQ(folderState().keys(), (QStringList{"home.db", "home.db-shm", "home.db-wal"}));
    sqlite3_close(other);
}

INSTANTIATE_TEST_SUITE_P(database, held_open_t,
    ::testing::Values(held_open_row_t{"foreign_database", false,
                          "CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('x');", "home.db"},
        // A newer library raised the schema; the header still shows ours.
        held_open_row_t{"newer_schema_in_the_log", true, "PRAGMA user_version = 99;", "newer than"}),
    [](auto const& info) { return std::string(info.param.name); });

struct bad_path_row_t {
    const char* name;
    // Takes the fixture so that a row can build its path inside the test's own folder and put a
    // file or link there first.
    std::function<QString(database_fixture_t&)> path;
};

class bad_path_t : public database_fixture_t, public ::testing::WithParamInterface<bad_path_row_t> {};

TEST_P(bad_path_t, ErrorAndNothingCreated) {
    const QString path = GetParam().path(*this);
    // Taken after the path is made, because some rows create files or links while making it.
    const auto before = folderState();
    database_t db(path);
    EXPECT_FALSE(db.isOpen());
    EXPECT_FALSE(db.lastError().isEmpty());
    // The path is reported just as it was given, even when it is empty or could not be opened.
    EXPECT_EQ(db.path(), path);
    EXPECT_EQ(folderState(), before);
}

INSTANTIATE_TEST_SUITE_P(database, bad_path_t,
    ::testing::Values(bad_path_row_t{"empty", [](database_fixture_t&) { return QString(); }},
        bad_path_row_t{"missing_folder", [](database_fixture_t& f) { return f.file("no/such/home.db"); }},
        bad_path_row_t{"folder", [](database_fixture_t& f) { return f.dir_.path(); }},
        bad_path_row_t{"device", [](database_fixture_t&) { return QStringLiteral("/dev/null"); }},
        bad_path_row_t{"under_a_file",
            [](database_fixture_t& f) {
                writeFile(f.file("plain"), "x");
                return f.file("plain/home.db");
            }},
        // A link to a missing file is never followed to create one.
        bad_path_row_t{"dangling_link_into_missing_folder",
            [](database_fixture_t& f) {
                EXPECT_EQ(::symlink("/nonexistent/x.db", QFile::encodeName(f.file("d.db"))), 0);
                return f.file("d.db");
            }},
        bad_path_row_t{"dangling_link_to_a_creatable_file",
            [](database_fixture_t& f) {
                EXPECT_EQ(::symlink("elsewhere.db", QFile::encodeName(f.file("d.db"))), 0);
                return f.file("d.db");
            }},
        bad_path_row_t{"link_loop",
            [](database_fixture_t& f) {
                EXPECT_EQ(::symlink("d.db", QFile::encodeName(f.file("d.db"))), 0);
                return f.file("d.db");
            }}),
    [](auto const& info) { return std::string(info.param.name); });

// Keeps the permission bits together with setuid, setgid and sticky, so a comparison with 0600
// also rejects those three.
mode_t modeOf(QString const& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_F(database_fixture_t, FilesAreOwnerOnlyWhateverTheUmask) {
    // A umask of 0 takes nothing away, so the owner-only modes below must come from the database
    // itself. The mask belongs to the whole process and is restored before the first assertion
    // that could leave the test.
    const mode_t old = ::umask(0);
    auto db = std::make_unique<database_t>(file());
    ::umask(old);
    ASSERT_TRUE(db->isOpen()) << db->lastError();
    ASSERT_TRUE(db->storeSMTP(ps_smtp_notify_t("h", 25, "u", "secret", "TCP", "AUTO")));
    EXPECT_EQ(modeOf(file()), mode_t(0600));
    // The log and its index hold the same data while the file is open.
    EXPECT_EQ(modeOf(file("home.db-wal")), mode_t(0600));
    // These two files exist only while the database is in use, so the modes are read with db still
    // open.
    EXPECT_EQ(modeOf(file("home.db-shm")), mode_t(0600));
}

// An empty file is the one existing content that is taken over and not refused, as it has nothing
// to lose.
TEST_F(database_fixture_t, EmptyFileBecomesOursOwnerOnly) {
    writeFile(file(), QByteArray());
    // Starts readable by everyone, so the 0600 found later shows that the mode of an existing file
    // is tightened too.
    ASSERT_EQ(::chmod(QFile::encodeName(file()).constData(), 0644), 0);
    auto db = open();
    EXPECT_EQ(modeOf(file()), mode_t(0600));
    EXPECT_FALSE(db->addEmail("a@example.org", "").isEmpty());
}

TEST_F(database_fixture_t, OurFileIsRecognisedAndWalMode) {
    {
        auto db = open();
        db->addEmail("a@example.org", "");
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(file()).constData(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), database_t::schemaVersion());
    sqlite3_finalize(st);
    sqlite3_close(raw);
}

}  // namespace
}  // namespace database_test
