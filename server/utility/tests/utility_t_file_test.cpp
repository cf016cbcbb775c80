// JSON files on a real file system, in a fresh temporary folder per case.
#include "utility_t.h"
#include "utility_t_capture_test.h"

#include "reachable_copy_t.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using utility::utility_t;

namespace {

// The const char* constructor would stop at the first NUL, whereas sizeof counts embedded ones;
// minus one drops the terminator. "{\"a\": 1}\0garbage{" gives 18 - 1 = 17 bytes.
#define BYTES(literal) QByteArray(literal, sizeof(literal) - 1)

void writeBytes(QString const& path, QByteArray const& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// EXPECT_ is used because the ASSERT_ macros return without a value and so compile in void
// functions only.
QByteArray readBytes(QString const& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

// 07777 drops the file type but keeps setuid, setgid and sticky beside the permissions, so a stray
// special bit also fails a comparison with 0640.
unsigned modeOf(QString const& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    return st.st_mode & 07777;
}

// A configuration-like object large enough to need several writes.
QJsonObject bigObject(QString const& tag, int members) {
    QJsonObject o;
    for (int i = 0; i < members; ++i)
        o.insert(QStringLiteral("member_%1").arg(i),
            QJsonObject{{"tag", tag}, {"index", i}, {"text", QString(40, QChar(u'é'))}});
    return o;
}

// GoogleTest builds a new fixture object for each test, so each one starts with an empty folder
// and no records.
class file_test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(QString const& name) const { return dir.filePath(name); }
    // Hidden and System bring in names that start with a dot and dangling links; without them a
    // leftover temporary file could go unnoticed.
    QStringList entries() const {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    QTemporaryDir dir;
    utility_log_capture_t logs;
};

// ----- readFromFile ----------------------------------------------------------

enum class kind_t { file, folder, missing };

struct read_row_t {
    const char* name;
    kind_t kind;
    QByteArray content;
    const char* expected;  // compact JSON of the result
    const char* log;       // nullptr: no log line; "%p" stands for the path
};

const std::string kNested64 = "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}";

const read_row_t readRows[] = {
    {"object", kind_t::file, R"({"a": {"b": [1, 2]}, "c": "x"})", R"({"a":{"b":[1,2]},"c":"x"})", nullptr},
    {"utf8_text", kind_t::file,
        "{\"n\": \"gr\xc3\xb6\xc3\x9f"
        "e \xe2\x82\xac\"}",
        "{\"n\":\"gr\xc3\xb6\xc3\x9f"
        "e \xe2\x82\xac\"}",
        nullptr},
    {"stops_at_nul", kind_t::file, BYTES("{\"a\": 1}\0garbage{"), R"({"a":1})", nullptr},
    {"nul_inside_document", kind_t::file, BYTES("{\"a\": \0 1}"), "{}", "Error parsing file"},
    {"array_document", kind_t::file, "[1, 2, 3]", "{}", nullptr},
    {"empty_file", kind_t::file, "", "{}", "Error parsing file"},
    {"invalid_json", kind_t::file, "{\"a\": ", "{}", "Error parsing file"},
    {"trailing_garbage", kind_t::file, "{\"a\": 1} x", "{}", "Error parsing file"},
    {"folder", kind_t::folder, "", "{}", "Error parsing file"},
    // Qt leaks on these: refused before it parses them, as malformed JSON.
    {"repeated_key_with_array", kind_t::file, R"({"a": [1, {"c": 1}], "a": [2]})", "{}", "Error parsing file"},
    {"repeated_key_escaped_nested", kind_t::file, R"({"x": {"k": {}, "\u006b": 1}})", "{}", "Error parsing file"},
    {"repeated_key_scalars_last_wins", kind_t::file, R"({"a": 1, "a": 2})", R"({"a":2})", nullptr},
    // Nesting past 64 levels and files past kMaxJsonFileBytes: malformed.
    {"nested_64_levels", kind_t::file, "{\"a\":" + QByteArray("[").repeated(63) + QByteArray("]").repeated(63) + "}",
        kNested64.c_str(), nullptr},
    {"nested_65_levels", kind_t::file, "{\"a\":" + QByteArray("[").repeated(64) + QByteArray("]").repeated(64) + "}",
        "{}", "Error parsing file"},
    {"larger_than_the_bound", kind_t::file, "{\"a\": \"" + QByteArray(utility_t::kMaxJsonFileBytes, 'x') + "\"}", "{}",
        "Error parsing file"},
    {"missing", kind_t::missing, "", "{}", "File not exist ... %p"},
};

class read_file_test : public file_test, public ::testing::WithParamInterface<read_row_t> {};

TEST_P(read_file_test, reads_object_or_logs) {
    auto const& row = GetParam();
    const QString p = path(QStringLiteral("config.json"));
    if (row.kind == kind_t::file) {
        writeBytes(p, row.content);
    } else if (row.kind == kind_t::folder) {
        // A folder under this name does exist, so the result must be the parse error and not the
        // "File not exist" message.
        ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("config.json")));
    }

    const QJsonObject got = utility_t::readFromFile(p);
    EXPECT_EQ(utility_t::QJsonObjectToQString(got), QString::fromUtf8(row.expected));

    auto const records = logs.records();
    if (!row.log) {
        EXPECT_TRUE(records.empty());
    } else {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, QString::fromUtf8(row.log).replace(QLatin1String("%p"), p));
        EXPECT_EQ(records[0].level, 2);
        EXPECT_EQ(records[0].function, QStringLiteral("readFromFile"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    rows, read_file_test, ::testing::ValuesIn(readRows), [](auto const& info) { return std::string(info.param.name); });

// ----- writeToFile -----------------------------------------------------------

class write_mode_test : public file_test, public ::testing::WithParamInterface<mode_t> {};

TEST_P(write_mode_test, round_trip_indented_mode_0640) {
    const mode_t old = ::umask(GetParam());
    const QString p = path(QStringLiteral("out.json"));
    const QJsonObject o{{"a", QJsonObject{{"b", 1}}}, {"name", QStringLiteral("größe")}};
    const bool written = utility_t::writeToFile(p, o);
    ::umask(old);
    ASSERT_TRUE(written);
    EXPECT_EQ(modeOf(p), 0640u);
    EXPECT_EQ(readBytes(p), QJsonDocument(o).toJson(QJsonDocument::Indented));
    EXPECT_EQ(utility_t::readFromFile(p), o);
    EXPECT_EQ(entries(), QStringList{QStringLiteral("out.json")});  // no temporary file left
    EXPECT_TRUE(logs.records().empty());
}

INSTANTIATE_TEST_SUITE_P(umask, write_mode_test, ::testing::Values(mode_t(0), mode_t(022), mode_t(077)),
    [](auto const& info) { return "umask_0" + std::to_string(info.param); });

TEST_F(file_test, rewrite_replaces_content_and_mode) {
    const QString p = path(QStringLiteral("out.json"));
    // The old content is much longer than the new text: a write that did not drop it would leave x
    // bytes behind the document, and reading it back would fail.
    writeBytes(p, QByteArray(10000, 'x'));
    // 0604 differs from the expected 0640, so a mode carried over from the old file would be
    // noticed.
    ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), 0604), 0);
    ASSERT_TRUE(utility_t::writeToFile(p, QJsonObject{{"k", 2}}));
    EXPECT_EQ(utility_t::readFromFile(p), QJsonObject({{"k", 2}}));
    EXPECT_EQ(modeOf(p), 0640u);
}

// writeToFile does not create a missing parent folder. The wording of its one record is left open,
// but the path must appear in it.
TEST_F(file_test, missing_folder_fails_and_creates_nothing) {
    const QString p = path(QStringLiteral("nowhere/out.json"));
    EXPECT_FALSE(utility_t::writeToFile(p, QJsonObject{{"a", 1}}));
    EXPECT_TRUE(entries().isEmpty());
    auto const records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 2);
    EXPECT_EQ(records[0].function, QStringLiteral("writeToFile"));
    EXPECT_TRUE(records[0].message.contains(p)) << records[0].message.toStdString();
}

TEST_F(file_test, folder_in_the_way_fails_and_stays) {
    const QString p = path(QStringLiteral("out.json"));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("out.json")));
    EXPECT_FALSE(utility_t::writeToFile(p, QJsonObject{{"a", 1}}));
    EXPECT_TRUE(QFileInfo(p).isDir());
    // A single entry also shows that no temporary file stayed behind after the failed replacement.
    EXPECT_EQ(entries(), QStringList{QStringLiteral("out.json")});
    ASSERT_FALSE(logs.records().empty());
    EXPECT_TRUE(logs.records().back().message.contains(p));
}

// As an unprivileged user (the test binary run by setpriv as nobody): in a
// folder that refuses new files a writable file is written in place and
// given the mode 0640 when the user owns it (else it keeps its mode);
// anything else the user may not write stays as it was.
struct unprivileged_row_t {
    const char* name;
    mode_t folderMode;  // the folder belongs to root
    int fileMode;       // -1: no file; the file belongs to root, or to nobody with ownedByWriter
    bool written;
    int modeAfter;  // -1: no file
    bool sameInode;
    bool ownedByWriter = false;
};

void PrintTo(unprivileged_row_t const& row, std::ostream* os) { *os << row.name; }

class unprivileged_write_test : public file_test, public ::testing::WithParamInterface<unprivileged_row_t> {};

TEST_P(unprivileged_write_test, in_place_only_where_the_folder_refuses_new_files) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the write as nobody, which needs root";
    unprivileged_row_t const& row = GetParam();
    const QString folder = path(QStringLiteral("shared"));
    const QString p = folder + QStringLiteral("/out.json");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QByteArray old = "{\"old\": true}\n";
    ino_t inodeBefore = 0;
    if (row.fileMode >= 0) {
        writeBytes(p, old);
        ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), mode_t(row.fileMode)), 0);
        if (row.ownedByWriter) {
            ASSERT_EQ(::chown(QFile::encodeName(p).constData(), 65534, 65534), 0);
        }
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(p).constData(), &st), 0);
        inodeBefore = st.st_ino;
    }
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), row.folderMode), 0);

    // nobody must reach the test binary: below a folder only root may
    // enter it runs a copy.
    reachable_copy_t reachable;
    QString const self = reachable.program(QCoreApplication::applicationFilePath());
    if (self.isEmpty()) GTEST_SKIP() << "nobody cannot reach the test binary: " << reachable.why().toStdString();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    reachable.addTo(&env);
    QProcess helper;
    helper.setProcessEnvironment(env);
    helper.setProcessChannelMode(QProcess::ForwardedChannels);
    helper.start(
        QStringLiteral("setpriv"), {"--reuid=65534", "--regid=65534", "--clear-groups", self, "--write-to-file", p});
    ASSERT_TRUE(helper.waitForFinished(30000));
    ASSERT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode() == 0, row.written);

    if (row.modeAfter < 0) {
        EXPECT_FALSE(QFileInfo::exists(p));
    } else {
        EXPECT_EQ(modeOf(p), unsigned(row.modeAfter));
        EXPECT_EQ(readBytes(p), row.written ? QJsonDocument(QJsonObject{{"by", "helper"}}).toJson() : old);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(p).constData(), &st), 0);
        EXPECT_EQ(st.st_ino == inodeBefore, row.sameInode);
    }
    QStringList const left = QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden);
    EXPECT_EQ(left, row.modeAfter < 0 ? QStringList() : QStringList{QStringLiteral("out.json")}) << "no temporary left";
}

INSTANTIATE_TEST_SUITE_P(rows, unprivileged_write_test,
    ::testing::Values(unprivileged_row_t{"folder_closed_file_writable", 0755, 0666, true, 0666, true},
        unprivileged_row_t{"folder_closed_own_file_in_place_gets_0640", 0755, 0666, true, 0640, true, true},
        unprivileged_row_t{"folder_closed_file_read_only", 0755, 0644, false, 0644, true},
        unprivileged_row_t{"folder_closed_no_file", 0755, -1, false, -1, false},
        unprivileged_row_t{"folder_open_file_writable_replaced_atomically", 0777, 0666, true, 0640, false}),
    [](auto const& info) { return std::string(info.param.name); });

// A file-size limit makes the write fail half-way, for root as for anyone.
TEST_F(file_test, failed_write_leaves_old_file) {
    const QString p = path(QStringLiteral("out.json"));
    const QJsonObject oldObject{{"old", true}};
    ASSERT_TRUE(utility_t::writeToFile(p, oldObject));
    const QByteArray oldBytes = readBytes(p);

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, which by default ends the process; when it is
    // ignored, the write returns an error instead.
    auto const oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowering just the soft limit leaves the hard limit as it was, so the saved value can be set
    // again even without root rights.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // More than 40000 bytes meet a limit of 4096, so the write cannot complete. The limit and the
    // handler are put back before the checks, which may need to write output themselves.
    const bool written = utility_t::writeToFile(p, bigObject(QStringLiteral("new"), 500));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(written);
    EXPECT_EQ(readBytes(p), oldBytes);
    EXPECT_EQ(modeOf(p), 0640u);
    EXPECT_EQ(entries(), QStringList{QStringLiteral("out.json")});
    ASSERT_FALSE(logs.records().empty());
    EXPECT_EQ(logs.records().back().level, 2);
    EXPECT_TRUE(logs.records().back().message.contains(p));
}

// One thread rewrites the file while another reads it: every read sees one
// whole document.
TEST_F(file_test, reader_never_sees_partial_document) {
    const QString p = path(QStringLiteral("shared.json"));
    const QJsonObject a = bigObject(QStringLiteral("a"), 400);
    const QJsonObject b = bigObject(QStringLiteral("b"), 300);
    ASSERT_TRUE(utility_t::writeToFile(p, a));

    std::atomic<bool> done{false};
    std::atomic<int> writeFailures{0};
    std::thread writer([&] {
        for (int i = 0; i < 150; ++i)
            if (!utility_t::writeToFile(p, (i % 2) ? a : b)) ++writeFailures;
        done = true;
    });
    int reads = 0, bad = 0;
    while (!done || reads < 20) {
        const QJsonObject got = utility_t::readFromFile(p);
        if (got != a && got != b) ++bad;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    EXPECT_EQ(writeFailures, 0);
    EXPECT_EQ(logs.messages(), QStringList());
}

// ----- fileExists ------------------------------------------------------------

struct exists_row_t {
    const char* name;
    const char* setup;  // file, folder, missing, link_to_file, dangling_link
    bool expected;
};

const exists_row_t existsRows[] = {
    {"regular_file", "file", true},
    {"folder", "folder", false},
    {"missing", "missing", false},
    {"link_to_file", "link_to_file", true},
    {"dangling_link", "dangling_link", false},
};

class exists_test : public file_test, public ::testing::WithParamInterface<exists_row_t> {};

TEST_P(exists_test, regular_files_only) {
    const QString setup = QString::fromLatin1(GetParam().setup);
    const QString p = path(QStringLiteral("x"));
    // "missing" matches none of these branches, so nothing is created under x.
    if (setup == QLatin1String("file")) {
        writeBytes(p, "{}");
    } else if (setup == QLatin1String("folder")) {
        ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("x")));
    } else if (setup == QLatin1String("link_to_file")) {
        writeBytes(path(QStringLiteral("target")), "{}");
        ASSERT_TRUE(QFile::link(path(QStringLiteral("target")), p));
    } else if (setup == QLatin1String("dangling_link")) {
        ASSERT_TRUE(QFile::link(path(QStringLiteral("gone")), p));
    }
    EXPECT_EQ(utility_t::fileExists(p), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    rows, exists_test, ::testing::ValuesIn(existsRows), [](auto const& info) { return std::string(info.param.name); });

// ----- text ------------------------------------------------------------------

struct parse_row_t {
    const char* name;
    const char* text;
    const char* expected;
    bool logs;
};

// Keys come out sorted, so the input with "b" first is expected with "a" first. An array is valid
// JSON and gives {} silently, while malformed text and a repeated key holding objects give {} with
// one log record.
const parse_row_t parseRows[] = {
    {"object", R"({"b": 1, "a": [true, null]})", R"({"a":[true,null],"b":1})", false},
    {"non_ascii", "{\"\xc3\xa4\": \"\xe2\x82\xac\"}", "{\"\xc3\xa4\":\"\xe2\x82\xac\"}", false},
    {"array", "[1, 2]", "{}", false},
    {"empty", "", "{}", true},
    {"invalid", "{a: 1}", "{}", true},
    {"repeated_key_with_object", R"({"a": {"b": 1}, "a": {"b": 2}})", "{}", true},
    {"repeated_key_with_scalars", R"({"a": "x", "a": "y"})", R"({"a":"y"})", false},
};

class parse_test : public ::testing::TestWithParam<parse_row_t> {};

TEST_P(parse_test, parses_or_logs) {
    utility_log_capture_t logs;
    const QJsonObject got = utility_t::QStringToQJsonObject(QString::fromUtf8(GetParam().text));
    EXPECT_EQ(utility_t::QJsonObjectToQString(got), QString::fromUtf8(GetParam().expected));
    auto const records = logs.records();
    if (!GetParam().logs) {
        EXPECT_TRUE(records.empty());
    } else {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, QStringLiteral("Error parsing file"));
        EXPECT_EQ(records[0].level, 2);
        EXPECT_EQ(records[0].function, QStringLiteral("QStringToQJsonObject"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    rows, parse_test, ::testing::ValuesIn(parseRows), [](auto const& info) { return std::string(info.param.name); });

TEST(json_text, compact_and_indented) {
    EXPECT_EQ(utility_t::QJsonObjectToQString(QJsonObject()), QStringLiteral("{}"));
    // z is inserted before a, so the expected text shows that the order comes from the keys and
    // not from the insertion.
    QJsonObject o;
    o.insert(QStringLiteral("z"), QJsonObject{{"y", 1}});
    o.insert(QStringLiteral("a"), QStringLiteral("two words"));
    EXPECT_EQ(utility_t::QJsonObjectToQString(o), QStringLiteral(R"({"a":"two words","z":{"y":1}})"));
    EXPECT_EQ(utility_t::QJsonObjectToQString(o, QJsonDocument::Compact), utility_t::QJsonObjectToQString(o));
    const QString indented = utility_t::QJsonObjectToQString(o, QJsonDocument::Indented);
    EXPECT_TRUE(indented.contains(QLatin1Char('\n')));
    EXPECT_EQ(utility_t::QStringToQJsonObject(indented), o);
}

TEST(json_text, print_logs_indented_text) {
    utility_log_capture_t logs;
    const QJsonObject o{{"a", QJsonArray{1, QStringLiteral("ü")}}};
    utility_t::printJsonObject(o);
    auto const records = logs.records();
    // The indented text spans several lines but must arrive as one record, not one per line.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, utility_t::QJsonObjectToQString(o, QJsonDocument::Indented));
    EXPECT_EQ(records[0].level, 6);
    EXPECT_EQ(records[0].function, QStringLiteral("printJsonObject"));
}

}  // namespace
