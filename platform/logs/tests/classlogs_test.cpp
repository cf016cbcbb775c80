#include "classlogs.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTextStream>

#include <atomic>
#include <thread>
#include <vector>

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using utility::logs::classlogs;
using utility::logs::log_config_t;
using utility::logs::LogLevel;
using utility::logs::record_t;

namespace {

QStringList read_lines(QString const& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// Gives each test its own temporary folder. The logger outlives the test, so TearDown() has to
// detach it from the folder before the member dir is destroyed and deletes the files.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    void TearDown() override {
        // With folder and fileName left empty there is no file sink, and standard output is
        // switched off too, so nothing is written until the next configure().
        log_config_t quiet;
        quiet.stdoutEnabled = false;
        classlogs::getInstance()->configure(quiet);
    }
    // Standard output stays off so that records do not mix with the test report. With sizeBytes at
    // 0 the default of 25 MB applies, which the small tests never reach, so they find all their
    // lines in test.log.
    bool configure(unsigned levelFile, std::size_t sizeBytes = 0, unsigned rotate = 5) {
        log_config_t c;
        c.folder = dir.path() + QStringLiteral("/logs");
        c.fileName = QStringLiteral("test");
        c.levelFile = levelFile;
        c.sizeBytes = sizeBytes;
        c.rotate = rotate;
        c.stdoutEnabled = false;
        return classlogs::getInstance()->configure(c);
    }
    QString file(QString const& name = QStringLiteral("test.log")) const { return dir.path() + "/logs/" + name; }
    QTemporaryDir dir;
};

class Threshold : public LogFile, public ::testing::WithParamInterface<unsigned> {};

}  // namespace

TEST_P(Threshold, FileSinkWritesLevelsUpToItsThreshold) {
    unsigned const threshold = GetParam();
    ASSERT_TRUE(configure(threshold));
    for (int level = 0; level <= 6; ++level)
        classlogs::getInstance()->log_asynch(QStringLiteral("level %1").arg(level), LogLevel(level),
            QStringLiteral("fn"), __FILE__, 10u + unsigned(level));
    classlogs::getInstance()->flush();
    QStringList const lines = read_lines(file());
    ASSERT_EQ(lines.size(), int(threshold) + 1);
    for (int level = 0; level <= int(threshold); ++level)
        EXPECT_TRUE(lines[level].endsWith(QStringLiteral(" level %1").arg(level))) << lines[level].toStdString();
}

INSTANTIATE_TEST_SUITE_P(Levels, Threshold, ::testing::Values(0u, 2u, 4u, 6u),
    [](auto const& info) { return "threshold" + std::to_string(info.param); });

TEST_F(LogFile, LineShowsMillisecondsLevelFunctionPlaceAndOneLineMessage) {
    ASSERT_TRUE(configure(6));
    classlogs::getInstance()->log_asynch(QStringLiteral("first\nsecond\r\nthird"), LogLevel::Warning,
        QStringLiteral("myFunction"), "/src/dir/unit_t.cpp", 77);
    classlogs::getInstance()->flush();
    QStringList const lines = read_lines(file());
    ASSERT_EQ(lines.size(), 1);
    QRegularExpression const re(QStringLiteral(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[WARN\] myFunction /src/dir/unit_t\.cpp:77 first\\nsecond\\r\\nthird$)"));
    EXPECT_TRUE(re.match(lines[0]).hasMatch()) << lines[0].toStdString();
}

TEST_F(LogFile, RotatesAtTheSizeLimitAndKeepsTheConfiguredNumberOfFiles) {
    ASSERT_TRUE(configure(6, 4096, 2));
    QString const payload(100, QLatin1Char('x'));
    // 400 payloads of 100 characters are at least 40000 bytes, while three files of 4096 bytes
    // hold 12288. Rotation therefore has to discard old files, and a test.3.log would show that
    // one too many was kept.
    for (int i = 0; i < 400; ++i)
        classlogs::getInstance()->log_asynch(payload, LogLevel::Info, QStringLiteral("f"), __FILE__, __LINE__);
    classlogs::getInstance()->flush();
    EXPECT_TRUE(QFile::exists(file("test.log")));
    EXPECT_TRUE(QFile::exists(file("test.1.log")));
    EXPECT_TRUE(QFile::exists(file("test.2.log")));
    EXPECT_FALSE(QFile::exists(file("test.3.log")));
    for (QString const name : {"test.log", "test.1.log", "test.2.log"})
        EXPECT_LE(QFileInfo(file(name)).size(), 4096) << name.toStdString();
}

// Limits in megabytes that do not fit 32 bits as bytes (armhf: size_t has 32
// bits) stay large: 4096 MB would wrap to 0 (no file at all), 4097 MB to 1 MiB.
class LargeLimit : public LogFile, public ::testing::WithParamInterface<unsigned> {};

// sizeBytes stays 0 so that sizeMB is the limit in force. The payloads alone come to 1200 * 1024 =
// 1228800 bytes, more than the 1048576 of 1 MiB, so a limit of 4097 MB that wrapped to 1 MiB would
// rotate and leave a test.1.log.
TEST_P(LargeLimit, MegabytesBeyond32BitsOfBytesNeitherFailNorRotateEarly) {
    log_config_t c;
    c.folder = dir.path() + QStringLiteral("/logs");
    c.fileName = QStringLiteral("test");
    c.sizeMB = GetParam();
    c.stdoutEnabled = false;
    ASSERT_TRUE(classlogs::getInstance()->configure(c));
    QString const payload(1024, QLatin1Char('x'));
    for (int i = 0; i < 1200; ++i)
        classlogs::getInstance()->log_asynch(payload, LogLevel::Info, QStringLiteral("f"), __FILE__, __LINE__);
    classlogs::getInstance()->flush();
    EXPECT_EQ(read_lines(file()).size(), 1200);
    EXPECT_FALSE(QFile::exists(file("test.1.log")));
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeLimit, ::testing::Values(4096u, 4097u),
    [](auto const& info) { return "mb" + std::to_string(info.param); });

TEST_F(LogFile, RecordsFromManyThreadsAllArrive) {
    ASSERT_TRUE(configure(6));
    int const threads = 8, per_thread = 1000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i)
                classlogs::getInstance()->log_asynch(QStringLiteral("t%1 n%2").arg(t).arg(i), LogLevel::Info,
                    QStringLiteral("worker"), __FILE__, __LINE__);
        });
    for (auto& w : workers) w.join();
    classlogs::getInstance()->flush();
    QSet<QString> seen;
    for (QString const& line : read_lines(file())) seen.insert(line.section(QLatin1Char(' '), -2));
    EXPECT_EQ(seen.size(), threads * per_thread);
}

// The writer program logs 20000 records and returns from main without flush(), so only the
// logger's own work at process end can complete the file. Its exit code is 2 for missing arguments
// and 3 when configure() fails, which separates a setup problem from lost records.
TEST_F(LogFile, NothingIsLostWhenTheProcessEndsNormally) {
    QString const folder = dir.path() + QStringLiteral("/exit");
    QProcess writer;
    writer.start(QStringLiteral(LOGS_EXIT_WRITER), {folder, QStringLiteral("exit"), QStringLiteral("20000")});
    ASSERT_TRUE(writer.waitForFinished(60000));
    ASSERT_EQ(writer.exitCode(), 0);
    QStringList const lines = read_lines(folder + QStringLiteral("/exit.log"));
    ASSERT_EQ(lines.size(), 20000);
    // The count alone would not show the order; the last line must also be the last record logged.
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("record 19999")));
}

// After a failed configure the standard-output sink still writes, and a
// later configure with a usable folder writes its file again.
TEST_F(LogFile, UnwritableFolderIsReportedAndLoggingGoesOn) {
    QFile blocker(dir.path() + QStringLiteral("/blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString const captured = dir.path() + QStringLiteral("/stdout.txt");
    std::fflush(stdout);
    int const saved = ::dup(STDOUT_FILENO);
    int const sink = ::open(QFile::encodeName(captured).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(sink, 0);
    ::dup2(sink, STDOUT_FILENO);
    ::close(sink);
    log_config_t c;
    c.folder = blocker.fileName() + QStringLiteral("/sub");
    c.fileName = QStringLiteral("x");
    c.levelStd = 6;
    bool const configured = classlogs::getInstance()->configure(c);
    classlogs::getInstance()->log_asynch(
        QStringLiteral("still fine"), LogLevel::Error, QStringLiteral("f"), "dir/unit_t.cpp", 42);
    classlogs::getInstance()->flush();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_FALSE(configured);
    QStringList const out = read_lines(captured);
    ASSERT_EQ(out.size(), 1);
    EXPECT_TRUE(out[0].endsWith(QStringLiteral("[ERROR] f dir/unit_t.cpp:42 still fine"))) << out[0].toStdString();

    ASSERT_TRUE(configure(6));
    classlogs::getInstance()->log_asynch(
        QStringLiteral("to the file again"), LogLevel::Info, QStringLiteral("f"), __FILE__, __LINE__);
    classlogs::getInstance()->flush();
    QStringList const lines = read_lines(file());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" to the file again")));
}

// Log files 0640 and the folders the logger makes 0750, whatever the umask;
// rotated files keep the mode, and an existing folder keeps its own.
class Modes : public LogFile, public ::testing::WithParamInterface<mode_t> {};

// The mask removes the file type and keeps the permission bits with setuid, setgid and sticky, so
// an unexpected special bit fails the comparison too. If stat() fails, the zeroed structure yields
// mode 0.
mode_t mode_of(QString const& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

TEST_P(Modes, FilesAre0640AndNewFoldersAre0750) {
    // 0711 is neither 0750 nor the 0700 usual for temporary folders, so a logger that changed the
    // existing folder would be noticed.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0711), 0);
    // The umask belongs to the whole process and so also acts on the logger's background thread.
    // It has to stay in force until flush() returns, because rotated files are created on the way,
    // and is put back before the first assertion that can leave the test.
    mode_t const old = ::umask(GetParam());
    log_config_t c;
    c.folder = dir.path() + QStringLiteral("/var/logs");  // two levels to make
    c.fileName = QStringLiteral("test");
    c.levelFile = 6;
    c.sizeBytes = 2048;
    c.rotate = 2;
    c.stdoutEnabled = false;
    bool const configured = classlogs::getInstance()->configure(c);
    QString const payload(100, QLatin1Char('x'));
    // Payload and time stamp alone make over 120 bytes a line, so 60 lines exceed 7000 bytes, more
    // than three files of 2048.
    for (int i = 0; i < 60; ++i)  // rotates at least twice
        classlogs::getInstance()->log_asynch(payload, LogLevel::Info, QStringLiteral("f"), __FILE__, __LINE__);
    classlogs::getInstance()->flush();
    ::umask(old);
    ASSERT_TRUE(configured);
    EXPECT_EQ(mode_of(dir.path()), mode_t(0711)) << "an existing folder keeps its mode";
    EXPECT_EQ(mode_of(dir.path() + QStringLiteral("/var")), mode_t(0750));
    EXPECT_EQ(mode_of(c.folder), mode_t(0750));
    for (QString const name : {"test.log", "test.1.log", "test.2.log"})
        EXPECT_EQ(mode_of(c.folder + QLatin1Char('/') + name), mode_t(0640)) << name.toStdString();
}

// The mode passed when a file is created has no effect on one that already exists, so the logger
// must set it explicitly. Starting from 0666 makes a missing change visible.
TEST_F(LogFile, ExistingFileGetsTheMode) {
    ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/logs")));
    QFile existing(file());
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    ASSERT_EQ(::chmod(QFile::encodeName(file()).constData(), 0666), 0);
    ASSERT_TRUE(configure(6));
    EXPECT_EQ(mode_of(file()), mode_t(0640));
}

INSTANTIATE_TEST_SUITE_P(Umask, Modes, ::testing::Values(mode_t(0), mode_t(077), mode_t(022)), [](auto const& info) {
    char name[16];
    std::snprintf(name, sizeof name, "umask%03o", unsigned(info.param));
    return std::string(name);
});

// Runs without any sink, so what the observers see cannot depend on a threshold. The vector needs
// no lock: observers run inside log_asynch() on the calling thread, and the one extra thread is
// joined before the vector is read.
TEST(Observers, SeeEveryRecordInOrderOnTheCallingThreadWhateverTheThresholds) {
    log_config_t c;
    c.stdoutEnabled = false;  // no sink at all
    classlogs::getInstance()->configure(c);

    std::vector<std::string> calls;
    std::thread::id seen_thread;
    record_t last;
    int const first = classlogs::getInstance()->addObserver([&](record_t const& r) {
        calls.push_back("first:" + r.message.toStdString());
        seen_thread = std::this_thread::get_id();
        last = r;
    });
    int const second = classlogs::getInstance()->addObserver(
        [&](record_t const& r) { calls.push_back("second:" + r.message.toStdString()); });

    // Neither flush() nor a wait is needed before the checks, since both observers have run by the
    // time log_asynch() returns.
    classlogs::getInstance()->log_asynch(QStringLiteral("m1"), LogLevel::Trace, QStringLiteral("fn1"), "a/b.cpp", 5);
    EXPECT_EQ(calls, (std::vector<std::string>{"first:m1", "second:m1"}));
    EXPECT_EQ(seen_thread, std::this_thread::get_id());
    EXPECT_EQ(last.level, 6);
    EXPECT_EQ(last.function, QStringLiteral("fn1"));
    EXPECT_EQ(last.file, QStringLiteral("a/b.cpp"));
    EXPECT_EQ(last.line, 5u);

    // Only the second observer may see m2. It is logged from another thread, which shows that
    // observers are not tied to the thread that added them.
    classlogs::getInstance()->removeObserver(first);
    std::thread([] {
        classlogs::getInstance()->log_asynch(QStringLiteral("m2"), LogLevel::Fatal, QStringLiteral("fn2"), "x.cpp", 1);
    }).join();
    EXPECT_EQ(calls, (std::vector<std::string>{"first:m1", "second:m1", "second:m2"}));
    // The lambda refers to local variables of this test while the logger lives on, so it must be
    // gone before the test returns.
    classlogs::getInstance()->removeObserver(second);
}
