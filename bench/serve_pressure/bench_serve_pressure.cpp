// serve under pressure (not a test; run it by hand):
//
//   bench_serve_pressure [N]   N requests (default 1000)
//
// N requests written at once into one smtp-notify serve (--rate 0,
// --answer-within 3600, so each answer comes after the request's first
// attempt), against the tests' loopback receiver (tests/smtp_server.py):
//   down-then-up  the server down while the requests come in (a 1 s retry
//                 schedule), started once every request was answered;
//   up            the server up from the start.
// Figures for each: the time until every request is in the outbox file,
// the longest wait of a request for its first attempt (its answer), and the
// time until the last is delivered (down-then-up: also counted from the
// moment the server came up); then the ratios down-then-up / up.

#include "free_port.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <cstdio>

namespace {

struct figures_t {
    double committedMs = -1;  // every request in the file
    double longestFirstMs = -1;
    double lastDeliveredMs = -1;
    double afterUpMs = -1;  // down-then-up: from the server's start
};

qint64 count(QString const& file, const char* where) {
    sqlite3* db = nullptr;
    qint64 n = -1;
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        QByteArray const sql = QByteArray("SELECT count(*) FROM entries ") + where;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

bool runTool(QProcessEnvironment const& env, QStringList const& args) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(SMTP_NOTIFY_BINARY), args);
    return p.waitForFinished(30000) && p.exitCode() == 0;
}

bool startServer(QProcess& server, QString const& dir, int port) {
    server.start(QStringLiteral(LIBSMTP_TEST_PYTHON),
        {QStringLiteral(LIBSMTP_TEST_DIR "/smtp_server.py"), QStringLiteral("--dir"), dir, QStringLiteral("--port"),
            QString::number(port), QStringLiteral("--ignore-stdin")});
    QElapsedTimer t;
    t.start();
    QByteArray out;
    while (!out.contains("PORT") && t.elapsed() < 15000 && server.state() != QProcess::NotRunning) {
        server.waitForReadyRead(100);
        out += server.readAllStandardOutput();
    }
    return out.contains("PORT");
}

figures_t measure(int n, bool downFirst) {
    figures_t f;
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("xdg")));
    env.insert(QStringLiteral("HOME"), home.path());
    QString const outbox = home.filePath(QStringLiteral("xdg/libsmtp/notify.db.outbox"));
    int const port = freePort();
    if (!runTool(env, {"settings", "set", "--server", "127.0.0.1", "--port", QString::number(port), "--user",
                          "panel@example.org", "--connection", "TCP", "--auth", "NONE"}) ||
        !runTool(env, {"recipients", "add", "ops@example.org"})) {
        std::fprintf(stderr, "cannot set up the database\n");
        return f;
    }
    QProcess server;
    if (!downFirst && !startServer(server, home.filePath(QStringLiteral("mail")), port)) return f;

    QProcess serve;
    serve.setProcessEnvironment(env);
    serve.start(QStringLiteral(SMTP_NOTIFY_BINARY),
        {"serve", "--rate", "0", "--retry-first", "1", "--retry-max", "1", "--answer-within", "3600"});
    serve.waitForStarted();
    QThread::msleep(300);  // the process is up: what follows is the intake
    QByteArray lines;
    for (int i = 1; i <= n; ++i)
        lines += QStringLiteral("{\"subject\":\"alarm %1\",\"text\":\"t\",\"id\":%1}\n").arg(i).toUtf8();
    QElapsedTimer clock;
    clock.start();
    serve.write(lines);
    int answered = 0;
    qint64 lastPoll = -1000;
    while (clock.elapsed() < 600000) {
        serve.waitForReadyRead(5);
        while (serve.canReadLine()) {
            serve.readLine();
            ++answered;
            f.longestFirstMs = double(clock.elapsed());
        }
        if (f.committedMs < 0 && clock.elapsed() - lastPoll >= 20) {
            lastPoll = clock.elapsed();
            if (count(outbox, "") >= n) f.committedMs = double(clock.elapsed());
        }
        if (answered >= n && f.committedMs >= 0) break;
    }
    qint64 upAt = 0;
    if (downFirst) {
        if (!startServer(server, home.filePath(QStringLiteral("mail")), port)) return f;
        upAt = clock.elapsed();
    }
    while (clock.elapsed() < 900000) {
        if (count(outbox, "WHERE state = 'delivered'") >= n) {
            f.lastDeliveredMs = double(clock.elapsed());
            f.afterUpMs = double(clock.elapsed() - upAt);
            break;
        }
        serve.waitForReadyRead(20);
        serve.readAll();
    }
    serve.closeWriteChannel();
    serve.waitForFinished(10000);
    server.terminate();
    server.waitForFinished(5000);
    return f;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    int const n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    figures_t const down = measure(n, true);
    figures_t const up = measure(n, false);
    std::printf("%d requests written at once into smtp-notify serve (--rate 0)\n", n);
    std::printf("%-14s %14s %18s %18s %16s\n", "server", "committed ms", "longest first ms", "last delivered ms",
        "after up ms");
    std::printf("%-14s %14.0f %18.0f %18.0f %16.0f\n", "down-then-up", down.committedMs, down.longestFirstMs,
        down.lastDeliveredMs, down.afterUpMs);
    std::printf("%-14s %14.0f %18.0f %18.0f %16s\n", "up", up.committedMs, up.longestFirstMs, up.lastDeliveredMs, "-");
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("ratios down-then-up / up: committed %.2f, longest first attempt %.2f, delivery after up %.2f\n",
        ratio(down.committedMs, up.committedMs), ratio(down.longestFirstMs, up.longestFirstMs),
        ratio(down.afterUpMs, up.lastDeliveredMs));
    return 0;
}
