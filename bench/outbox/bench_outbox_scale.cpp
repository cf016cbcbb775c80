// The outbox at scale (not a test; run it by hand):
//
//   bench_outbox_scale [FOLDER [SIZES]]   FOLDER holds the files (default a
//                                         temporary folder); SIZES a comma
//                                         list (default 1000,10000,50000)
//
// For each size N, on one file of N notifications (the same composed
// message of about 2 KB each):
//   commit    one more notification accepted (synchronous=FULL), median/p99
//             of 200, with N waiting
//   claim     a claim while nothing is due (N pending, none due), median/p99
//             of 2,000
//   drain     every one due, drained by a client of the file to the fast
//             loopback sink (bench/common) with the rate off (--rate 0):
//             notifications a second, in-process worker and `smtp-notify
//             outbox flush --rate 0` (the tool, when built)
//   list      `smtp-notify outbox list` over the N finished entries: wall
//             time and peak RSS (to /dev/null)
//   file      bytes before and after pruning the N finished entries, beside
//             a fresh file holding the same 100 live entries (their commit
//             and an idle claim are timed there too: N finished, 100 waiting)
// and the ratios the goals name (50,000 against 1,000).
//
// Then a commit at the bound (1,000 waiting: each new one gives up the
// oldest) beside one just below it, and the return of a server after an outage: W notifications wait after
// a refused connection (next attempt 60 s away); the server comes back on
// its port and a new notification is handed over: the time from the
// server's return to the last waiting one's delivery, with the rate off and
// at 60 a minute (1 s apart), beside when they would have gone at their own
// retry times.

#include "mime_composer_t.h"
#include "smtp_outbox_store_t.h"

#include "smtp_client_t.h"
#include "smtp_delivery_monitor_t.h"
#include "smtp_outbox_t.h"

#include "classlogs.h"
#include "fast_sink_t.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

smtp_mail_t mail(QString const& subject) {
    smtp_mail_t m;
    m.subject = subject;
    m.sender = {QStringLiteral("panel@example.org"), QStringLiteral("Panel")};
    m.ccn = {{QStringLiteral("ops@example.org"), QStringLiteral("Ops")}};
    QString html = QStringLiteral("<html><body>");
    for (int l = 0; l < 12; ++l) html += QStringLiteral("<p>Line %1 of the notification, with some text.</p>\n").arg(l);
    m.html = html + QStringLiteral("</body></html>");
    return m;
}

QByteArray composed() {
    smtp_mail_t const m = mail(QStringLiteral("Alarm: boiler pressure low"));
    QByteArray out;
    QString err;
    mime_composer_t::composeMessage(m, m.sender.address, QDateTime::currentDateTimeUtc(),
        mime_composer_t::newMessageId(m.sender.address), &out, &err);
    return out;
}

smtp_outbox_store_t::entry_t entry(QByteArray const& message, int i, qint64 now, qint64 nextMs) {
    smtp_outbox_store_t::entry_t e;
    e.acceptedMs = now;
    e.subject = QStringLiteral("Alarm %1: boiler pressure low").arg(i);
    e.sender = QStringLiteral("panel@example.org");
    e.messageId = "bench-" + QByteArray::number(i) + "@example.org";
    e.message = message;
    e.size = message.size();
    e.state = smtp_entry_state_t::pending;
    e.nextMs = nextMs;
    e.expiresMs = now + 30LL * 86400000;
    e.retryFirstMs = 30000;
    e.retryMaxMs = 900000;
    e.recipients.push_back({QStringLiteral("ops@example.org"), smtp_recipient_state_t::pending, 0, QString()});
    return e;
}

void removeFile(QString const& file) {
    for (QString const& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(file + suffix);
}

qint64 bytesOf(QString const& file) { return QFileInfo(file).size() + QFileInfo(file + QStringLiteral("-wal")).size(); }

// Runs argv with standard output to /dev/null: wall ms, peak RSS KiB, exit status.
struct run_t {
    double ms = 0;
    long rssKib = 0;
    int status = -1;
};
run_t run(QStringList const& args) {
    std::vector<QByteArray> bytes;
    for (QString const& a : args) bytes.push_back(QFile::encodeName(a));
    std::vector<char*> argv;
    for (QByteArray& b : bytes) argv.push_back(b.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    QElapsedTimer t;
    t.start();
    pid_t pid = 0;
    run_t r;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage use{};
        wait4(pid, &status, 0, &use);
        r.ms = t.nsecsElapsed() / 1e6;
        r.rssKib = use.ru_maxrss;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

// Delivered entries of the file, counted from the outbox's own change notification.
struct delivered_count_t {
    std::shared_ptr<smtp_outbox_t> outbox;
    std::atomic<long> delivered{0};
    QMetaObject::Connection connection;
    explicit delivered_count_t(QString const& file) : outbox(smtp_outbox_t::open(file)) {
        connection = QObject::connect(outbox.get(), &smtp_outbox_t::changed, [this](qint64, QString const& state) {
            if (state == QLatin1String("delivered")) ++delivered;
        });
    }
    ~delivered_count_t() { QObject::disconnect(connection); }
};

template <typename P> bool waitUntil(P done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    return done();
}

struct size_row_t {
    int n = 0;
    double commitMedianUs = 0, commitP99Us = 0, claimMedianUs = 0, claimP99Us = 0;
    double drainPerSecond = 0, flushPerSecond = 0;
    double finishedCommitMedianUs = 0, finishedClaimMedianUs = 0;  // N finished, 100 waiting
    run_t list;
    qint64 beforePrune = 0, afterPrune = 0, fresh = 0;
};

size_row_t atSize(QString const& folder, int n, QByteArray const& message, QString const& tool, fast_sink_t& sink) {
    size_row_t row;
    row.n = n;
    QString const db = QDir(folder).filePath(QStringLiteral("bench-%1.db").arg(n));
    QString const file = db + QStringLiteral(".outbox");
    removeFile(file);
    QString err;
    qint64 const now = nowMs();
    // Not due: ten minutes ahead, within the longest retry wait (a next
    // attempt further ahead is taken as written by a clock that was ahead).
    qint64 const later = now + 600000;
    {
        smtp_outbox_store_t store(file);
        if (!store.open(&err)) {
            std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(file), qPrintable(err));
            return row;
        }
        store.setLimits(n + 1000, 1LL << 40);
        QVector<qint64> ids;
        for (int i = 0; i < n - 200; i += 500) {
            QVector<smtp_outbox_store_t::entry_t> batch;
            for (int k = i; k < std::min(n - 200, i + 500); ++k) batch.push_back(entry(message, k, now, later));
            store.acceptAll(batch, now, &ids, nullptr, &err);
        }
        std::vector<double> commit;
        for (int k = n - 200; k < n; ++k) {
            smtp_outbox_store_t::entry_t const e = entry(message, k, now, later);
            QElapsedTimer t;
            t.start();
            store.accept(e, now, nullptr, &err);
            commit.push_back(t.nsecsElapsed() / 1e3);
        }
        row.commitMedianUs = percentile(commit, 0.5);
        row.commitP99Us = percentile(commit, 0.99);
        std::vector<double> claim;
        smtp_outbox_store_t::claim_t got;
        for (int k = 0; k < 2000; ++k) {
            QElapsedTimer t;
            t.start();
            store.claim(now + 1000, smtp_outbox_store_t::owner_t::self(), 60000, 0, &got, nullptr, &err);
            claim.push_back(t.nsecsElapsed() / 1e3);
            if (got.found) std::fprintf(stderr, "claim found an entry that is not due\n");
        }
        row.claimMedianUs = percentile(claim, 0.5);
        row.claimP99Us = percentile(claim, 0.99);
        store.makeDue(nowMs(), &err);
    }

    // The drain: a client of the file resumes it.
    smtp_outbox_t::setRate(0);
    {
        delivered_count_t count(file);
        QElapsedTimer t;
        t.start();
        smtp_client_t client(
            QStringLiteral("127.0.0.1"), sink.port(), QStringLiteral("TCP"), QStringLiteral("bench.example.org"));
        client.setAuthMethod(QStringLiteral("NONE"));
        client.setOutbox(file);
        if (!waitUntil([&] { return count.delivered >= n; }, 600000))
            std::fprintf(stderr, "drain of %d: only %ld delivered\n", n, long(count.delivered));
        row.drainPerSecond = count.delivered / (t.nsecsElapsed() / 1e9);
    }
    smtp_client_t::waitForPendingTransfers(60000);

    if (!tool.isEmpty()) {
        row.list = run({tool, QStringLiteral("--db"), db, QStringLiteral("outbox"), QStringLiteral("list")});
        // The same N again, due, flushed by the tool.
        QString const fdb = QDir(folder).filePath(QStringLiteral("bench-flush-%1.db").arg(n));
        QString const ffile = fdb + QStringLiteral(".outbox");
        removeFile(fdb);
        removeFile(ffile);
        {
            smtp_outbox_store_t store(ffile);
            store.open(&err);
            store.setLimits(n + 1000, 1LL << 40);
            QVector<qint64> ids;
            qint64 const t0 = nowMs();
            for (int i = 0; i < n; i += 500) {
                QVector<smtp_outbox_store_t::entry_t> batch;
                for (int k = i; k < std::min(n, i + 500); ++k) batch.push_back(entry(message, k, t0, t0 + 86400000));
                store.acceptAll(batch, t0, &ids, nullptr, &err);
            }
        }
        run({tool, QStringLiteral("--db"), fdb, QStringLiteral("settings"), QStringLiteral("set"),
            QStringLiteral("--server"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
            QString::number(sink.port()), QStringLiteral("--connection"), QStringLiteral("TCP"),
            QStringLiteral("--auth"), QStringLiteral("NONE"), QStringLiteral("--from"),
            QStringLiteral("panel@example.org")});
        run_t const flush = run({tool, QStringLiteral("--db"), fdb, QStringLiteral("outbox"), QStringLiteral("flush"),
            QStringLiteral("--rate"), QStringLiteral("0")});
        if (flush.status == 0)
            row.flushPerSecond = n / (flush.ms / 1000);
        else
            std::fprintf(stderr, "outbox flush of %d exited %d\n", n, flush.status);
        removeFile(fdb);
        removeFile(ffile);
    }

    // The file before and after pruning, beside a fresh one with the same live entries.
    QString const freshFile = QDir(folder).filePath(QStringLiteral("bench-fresh-%1.outbox").arg(n));
    removeFile(freshFile);
    {
        smtp_outbox_store_t store(file), fresh(freshFile);
        store.open(&err);
        fresh.open(&err);
        qint64 const t0 = nowMs();
        std::vector<double> commit, claim;
        for (int k = 0; k < 100; ++k) {
            smtp_outbox_store_t::entry_t const e = entry(message, n + k, t0, t0 + 20LL * 86400000);
            QElapsedTimer t;
            t.start();
            store.accept(e, t0, nullptr, &err);
            commit.push_back(t.nsecsElapsed() / 1e3);
            fresh.accept(e, t0, nullptr, &err);
        }
        smtp_outbox_store_t::claim_t got;
        for (int k = 0; k < 2000; ++k) {
            QElapsedTimer t;
            t.start();
            store.claim(t0 + 1000, smtp_outbox_store_t::owner_t::self(), 60000, 0, &got, nullptr, &err);
            claim.push_back(t.nsecsElapsed() / 1e3);
        }
        row.finishedCommitMedianUs = percentile(commit, 0.5);
        row.finishedClaimMedianUs = percentile(claim, 0.5);
    }
    row.beforePrune = bytesOf(file);
    row.fresh = bytesOf(freshFile);
    {
        smtp_outbox_store_t store(file);
        store.open(&err);
        smtp_outbox_store_t::claim_t got;
        // Eight days on: the finished ones are past their 7 days.
        store.claim(nowMs() + 8LL * 86400000, smtp_outbox_store_t::owner_t::self(), 60000, 0, &got, nullptr, &err);
    }
    row.afterPrune = bytesOf(file);
    removeFile(freshFile);
    removeFile(file);
    removeFile(db);
    return row;
}

int freeLoopbackPort() {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// W waiting, the server back, one new notification: ms from the return to
// the last delivery, and how far away their own next attempts were.
void outage(QString const& folder, int waiting, int ratePerMinute) {
    QString const file = QDir(folder).filePath(QStringLiteral("bench-outage-%1.outbox").arg(ratePerMinute));
    removeFile(file);
    smtp_outbox_t::setRetrySchedule(60000, 120000, 3600000);
    smtp_outbox_t::setRate(ratePerMinute);
    int const port = freeLoopbackPort();
    std::atomic<int> handedOver{0};
    int const observer = smtp_delivery_monitor_t::addObserver([&](bool, int, QString const&) { ++handedOver; });
    {
        delivered_count_t count(file);
        smtp_client_t client(
            QStringLiteral("127.0.0.1"), port, QStringLiteral("TCP"), QStringLiteral("bench.example.org"));
        client.setAuthMethod(QStringLiteral("NONE"));
        client.setOutbox(file);
        auto handOver = [&](QString const& subject) {
            smtp_mail_t const m = mail(subject);
            email_message_t e;
            e.setSubject(m.subject);
            e.setSender(email_address_t(m.sender.address, m.sender.name));
            e.setDestinationCCN({email_address_t(QStringLiteral("ops@example.org"), QString())});
            e.setBody(m.html);
            QMetaObject::invokeMethod(&client, "connect_login_send", Qt::QueuedConnection, Q_ARG(email_message_t, e));
        };
        for (int i = 0; i < waiting; ++i) handOver(QStringLiteral("Waiting %1").arg(i));
        waitUntil([&] { return handedOver >= waiting; }, 120000);
        QVector<smtp_outbox_t::entry_t> all;
        count.outbox->list(&all);
        qint64 lastOwn = 0;
        for (auto const& e : all) lastOwn = std::max(lastOwn, e.nextAttempt.toMSecsSinceEpoch());
        fast_sink_t sink(port);
        qint64 const back = nowMs();
        QElapsedTimer t;
        t.start();
        handOver(QStringLiteral("Back"));
        bool const all_ = waitUntil([&] { return count.delivered >= waiting + 1; }, 300000);
        double const ms = t.nsecsElapsed() / 1e6;
        double const spacing = ratePerMinute > 0 ? 60000.0 / ratePerMinute : 0;
        double const goal = 5000 + waiting * spacing;
        std::printf("  %d waiting, rate %s: last delivered %.0f ms after the server's return (%ld received)%s;"
                    " goal <= %.0f ms (5 s + %d x %.0f ms): %s; at their own retry times: %+.0f ms\n",
            waiting, ratePerMinute > 0 ? qPrintable(QString::number(ratePerMinute) + "/min") : "off", ms,
            sink.messages(), all_ ? "" : " NOT ALL", goal, waiting, spacing, all_ && ms <= goal ? "met" : "missed",
            double(lastOwn - back));
    }
    smtp_client_t::waitForPendingTransfers(60000);
    smtp_delivery_monitor_t::removeObserver(observer);
    removeFile(file);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    utility::logs::log_config_t quiet;
    quiet.stdoutEnabled = false;
    utility::logs::classlogs::getInstance()->configure(quiet);
    QTemporaryDir scratch;
    QString const folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : scratch.path();
    QDir().mkpath(folder);
    std::vector<int> sizes{1000, 10000, 50000};
    if (argc > 2) {
        sizes.clear();
        for (QString const& s : QString::fromLocal8Bit(argv[2]).split(',')) sizes.push_back(s.toInt());
    }
#ifdef LIBSMTP_NOTIFY_TOOL
    QString const tool = QStringLiteral(LIBSMTP_NOTIFY_TOOL);
#else
    QString const tool;
#endif
    QByteArray const message = composed();
    fast_sink_t sink;
    std::printf("outbox at scale in %s (%d bytes a message; the sink in this process):\n", qPrintable(folder),
        int(message.size()));
    std::printf("%8s %14s %16s %11s %11s %14s %14s %11s %11s %8s\n", "entries", "commit med/p99", "claim idle med/p99",
        "drain/s", "flush/s", "list ms/RSS", "file before", "after", "fresh", "after/fresh");
    std::vector<size_row_t> rows;
    for (int n : sizes) {
        size_row_t const r = atSize(folder, n, message, tool, sink);
        rows.push_back(r);
        std::printf("%8d %6.0f/%-6.0fus %7.1f/%-7.1fus %11.0f %11.0f %6.0f/%5.1fMiB %14lld %11lld %11lld %8.2f\n", r.n,
            r.commitMedianUs, r.commitP99Us, r.claimMedianUs, r.claimP99Us, r.drainPerSecond, r.flushPerSecond,
            r.list.ms, r.list.rssKib / 1024.0, static_cast<long long>(r.beforePrune),
            static_cast<long long>(r.afterPrune), static_cast<long long>(r.fresh),
            r.fresh > 0 ? double(r.afterPrune) / double(r.fresh) : 0.0);
        std::fflush(stdout);
    }
    if (rows.size() >= 2) {
        size_row_t const& a = rows.front();
        size_row_t const& b = rows.back();
        auto verdict = [](bool met) { return met ? "met" : "missed"; };
        std::printf("goals (%d against %d entries):\n", b.n, a.n);
        std::printf("  drain rate (worker) %.2f of the rate at %d (goal >= 0.90): %s\n",
            b.drainPerSecond / a.drainPerSecond, a.n, verdict(b.drainPerSecond >= 0.9 * a.drainPerSecond));
        if (a.flushPerSecond > 0 && b.flushPerSecond > 0)
            std::printf("  drain rate (outbox flush) %.2f of the rate at %d (goal >= 0.90): %s\n",
                b.flushPerSecond / a.flushPerSecond, a.n, verdict(b.flushPerSecond >= 0.9 * a.flushPerSecond));
        std::printf("  claim while nothing is due at %d: median %.3f ms (goal < 0.2 ms): %s\n", b.n,
            b.claimMedianUs / 1000, verdict(b.claimMedianUs < 200));
        std::printf("  file after pruning %.2fx a fresh file with the same live entries (goal <= 2): %s\n",
            double(b.afterPrune) / double(b.fresh), verdict(b.afterPrune <= 2 * b.fresh));
        std::printf("  commit median %.2fx, claim median %.2fx, list RSS %.2fx, list time %.2fx the figure at %d\n",
            b.commitMedianUs / a.commitMedianUs, b.claimMedianUs / a.claimMedianUs,
            a.list.rssKib > 0 ? double(b.list.rssKib) / double(a.list.rssKib) : 0.0,
            a.list.ms > 0 ? b.list.ms / a.list.ms : 0.0, a.n);
        std::printf(
            "  with the N finished and 100 waiting: commit median %.0f us (%.2fx), idle claim %.1f us (%.2fx)\n",
            b.finishedCommitMedianUs, b.finishedCommitMedianUs / a.finishedCommitMedianUs, b.finishedClaimMedianUs,
            b.finishedClaimMedianUs / a.finishedClaimMedianUs);
    }
    // At the bound (1,000 waiting, the default): each new one gives up the oldest.
    {
        QString const file = QDir(folder).filePath(QStringLiteral("bench-bound.outbox"));
        removeFile(file);
        smtp_outbox_store_t store(file);
        QString err;
        store.open(&err);
        qint64 const t0 = nowMs();
        QVector<qint64> ids;
        std::vector<double> below, at;
        for (int i = 0; i < smtp_outbox_store_t::kMaxWaiting; ++i) {
            QElapsedTimer t;
            t.start();
            store.accept(entry(message, i, t0, t0 + 86400000), t0, nullptr, &err);
            if (i >= smtp_outbox_store_t::kMaxWaiting - 200) below.push_back(t.nsecsElapsed() / 1e3);
        }
        for (int i = 0; i < 200; ++i) {
            QVector<smtp_outbox_store_t::entry_t> givenUp;
            QElapsedTimer t;
            t.start();
            store.accept(entry(message, 5000 + i, t0, t0 + 86400000), t0, &givenUp, &err);
            at.push_back(t.nsecsElapsed() / 1e3);
            if (givenUp.size() != 1) std::fprintf(stderr, "at the bound: %d given up\n", int(givenUp.size()));
        }
        std::printf("commit at the bound (%d waiting, the oldest given up each time): median %.0f us, p99 %.0f us;"
                    " just below it %.0f us (%.2fx)\n",
            smtp_outbox_store_t::kMaxWaiting, percentile(at, 0.5), percentile(at, 0.99), percentile(below, 0.5),
            percentile(at, 0.5) / percentile(below, 0.5));
        removeFile(file);
    }
    std::printf("after an outage (the server back on its port, one new notification handed over):\n");
    outage(folder, 10, 0);
    outage(folder, 10, 60);
    return 0;
}
