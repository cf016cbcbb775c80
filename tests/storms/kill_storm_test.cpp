// The writer process SIGKILLed at random moments, 30 times each: during
// writeToFile the file afterwards holds one whole document (the old or the
// new, never a mix); during database writes the file opens with its last
// committed state (the last write reported, or the one in flight if its
// commit had landed).
#include "database_t.h"
#include "ps_notify_t.h"
#include "ps_smtp_notify_t.h"
#include "ps_store_t.h"
#include "ps_tables_t.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace {

constexpr int rounds = 30;

// Starts the writer, waits for its first completed write and a random
// moment more, kills it; returns the number in the last line it printed.
int runAndKill(QString const& mode, QString const& path) {
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start(QStringLiteral(STORM_WRITER), {mode, path});
    if (!writer.waitForStarted(10000)) return -1;
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (!out.contains('\n') && t.elapsed() < 30000 && writer.state() == QProcess::Running) {
        writer.waitForReadyRead(100);
        out += writer.readAllStandardOutput();
    }
    QThread::usleep(QRandomGenerator::global()->bounded(40000));
    writer.kill();
    writer.waitForFinished(10000);
    out += writer.readAllStandardOutput();
    QList<QByteArray> lines = out.split('\n');
    while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    if (lines.isEmpty()) return -1;
    return lines.last().split(' ').value(1).toInt();
}

}  // namespace

TEST(KillStorm, WriteToFileLeavesOneWholeDocument) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const path = dir.filePath(QStringLiteral("state.json"));
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_GT(runAndKill(QStringLiteral("file"), path), 0);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QJsonParseError error{};
        QJsonDocument const doc = QJsonDocument::fromJson(f.readAll(), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        int const generation = doc.object().value(QStringLiteral("generation")).toInt(-1);
        ASSERT_TRUE(generation == 0 || generation == 1);
        QJsonArray const payload = doc.object().value(QStringLiteral("payload")).toArray();
        ASSERT_EQ(payload.size(), 4000);
        QString const mark = QStringLiteral("gen-%1-").arg(generation);
        for (QJsonValue const& v : payload) ASSERT_TRUE(v.toString().startsWith(mark)) << v.toString().toStdString();
    }
    // Temporary files a killed write leaves behind are counted, not judged.
    RecordProperty(
        "files_left_in_folder", static_cast<int>(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size()));
}

TEST(KillStorm, DatabaseOpensWithItsLastCommittedState) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const path = dir.filePath(QStringLiteral("home.db"));
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        int const committed = runAndKill(QStringLiteral("db"), path);
        ASSERT_GT(committed, 0);
        database::database_t db(path);
        ASSERT_TRUE(db.isOpen()) << db.lastError().toStdString();
        auto* smtp = db.getPersistent()->getDbs()->getNotify()->getSMTP();
        ASSERT_NE(smtp, nullptr);
        QString const user = smtp->getUsername();
        int const n = user.mid(4, user.indexOf(QLatin1Char('@')) - 4).toInt();
        EXPECT_TRUE(n == committed || n == committed + 1)
            << "reported " << committed << ", stored " << user.toStdString();
        EXPECT_EQ(smtp->getPort(), n % 65535 + 1);
    }
}
