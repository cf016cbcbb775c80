// Memory at rest: private memory (Private_Clean + Private_Dirty of
// /proc/PID/smaps_rollup), anonymous memory and RSS of
//   bare Qt      a Qt core application with one thread in its event loop
//                (memory_bare_app)
//   libraries    the same linked with every library of ours, so they and
//                their dependencies are loaded, nothing created
//                (memory_libs_app)
//   serve idle   smtp-notify serve (database, engine and client in the host
//                thread, the logger as the server sets it up) before any
//                request
//   after 1      the same after one notification (libcurl set up)
//   after burst  the same after 1000 more notifications, once its threads
//                are back to their idle number
//   after TLS    the same after one more notification over STARTTLS,
//                verified against the system CA bundle (with the test CA
//                appended): the parsed CA store stays
// The notifications go to the fast loopback SMTP sink in this process
// (bench/common/fast_sink_t.h; plain TCP, no authentication), the last one
// to tests/smtp_server.py. Reports
// each figure and the differences. The outbox is kept as in a host, with
// the send rate off (at 20 a minute a burst of 1,000 takes 50 minutes).
//
// Run: build/bench/memory/bench_memory [notifications, default 1000]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "fast_sink_t.h"

#include <cstdio>

namespace {

struct memory_t {
    long rss = 0, dirty = 0, clean = 0, anonymous = 0;
    long privateKb() const { return dirty + clean; }
};

memory_t memoryOf(qint64 pid) {
    memory_t m;
    QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return m;
    for (QByteArray const& line : f.readAll().split('\n')) {
        QList<QByteArray> const parts = line.simplified().split(' ');
        if (parts.size() < 2) continue;
        long const kb = parts[1].toLong();
        if (parts[0] == "Rss:") m.rss = kb;
        if (parts[0] == "Private_Clean:") m.clean = kb;
        if (parts[0] == "Private_Dirty:") m.dirty = kb;
        if (parts[0] == "Anonymous:") m.anonymous = kb;
    }
    return m;
}

int threadsOf(qint64 pid) {
    return int(QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Waits until the process's standard error shows text; false after 10 minutes.
bool waitForStderr(QProcess& p, QByteArray const& text, QByteArray* seen) {
    QElapsedTimer t;
    t.start();
    while (!seen->contains(text) && t.elapsed() < 600000) {
        p.waitForReadyRead(100);
        *seen += p.readAllStandardError();
    }
    return seen->contains(text);
}

memory_t idleApp(QString const& path) {
    QProcess p;
    p.start(path, QStringList());
    QByteArray seen;
    memory_t m;
    if (waitForStderr(p, "ready", &seen)) m = memoryOf(p.processId());
    p.kill();
    p.waitForFinished();
    return m;
}

void row(const char* name, memory_t const& m, memory_t const& base) {
    std::printf("%-13s %8ld %8ld %8ld %8ld %8ld | %+8ld %+8ld %+8ld\n", name, m.privateKb(), m.dirty, m.clean,
        m.anonymous, m.rss, m.privateKb() - base.privateKb(), m.dirty - base.dirty, m.anonymous - base.anonymous);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int const burst = argc > 1 ? QByteArray(argv[1]).toInt() : 1000;
    QString const tool = QStringLiteral(SMTP_NOTIFY_PATH);
    memory_t const bareQt = idleApp(QStringLiteral(BARE_APP_PATH));
    memory_t const libs = idleApp(QStringLiteral(LIBS_APP_PATH));

    fast_sink_t sink;
    QTemporaryDir dir;
    QString const db = dir.path() + QStringLiteral("/notify.db");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.path());
    env.insert(QStringLiteral("HOME"), dir.path());
    auto runTool = [&](QStringList const& args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(tool, QStringList{QStringLiteral("--db"), db} + args);
        p.waitForFinished(30000);
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    if (!runTool({QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("--server"),
            QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(sink.port()),
            QStringLiteral("--connection"), QStringLiteral("TCP"), QStringLiteral("--auth"), QStringLiteral("NONE"),
            QStringLiteral("--user"), QStringLiteral("alarm@example.org")}) ||
        !runTool({QStringLiteral("recipients"), QStringLiteral("add"), QStringLiteral("ops@example.org")})) {
        std::fprintf(stderr, "cannot set up the database with %s\n", qPrintable(tool));
        return 1;
    }

    // The engine as a host holds it, and bursts handed to it at once.
    memory_t engineIdle, engineWarm, engineBurst;
    double engineSeconds = 0;
    {
        QProcess host;
        host.setProcessEnvironment(env);
        host.start(QStringLiteral(ENGINE_HOST_PATH), {db});
        QByteArray seen;
        if (!waitForStderr(host, "ready", &seen)) return 1;
        qint64 const hostPid = host.processId();
        int const threads = threadsOf(hostPid);
        engineIdle = memoryOf(hostPid);
        auto burstOf = [&](int n) {
            seen.clear();
            host.write("burst " + QByteArray::number(n) + "\n");
            waitForStderr(host, "done " + QByteArray::number(n) + "\n", &seen);
            QElapsedTimer t;
            t.start();
            while (threadsOf(hostPid) > threads && t.elapsed() < 60000) QThread::msleep(10);
        };
        burstOf(1);
        engineWarm = memoryOf(hostPid);
        QElapsedTimer t;
        t.start();
        burstOf(burst);
        engineSeconds = t.elapsed() / 1000.0;
        engineBurst = memoryOf(hostPid);
        host.closeWriteChannel();
        host.waitForFinished(60000);
    }
    int const engineMessages = int(sink.messages());

    QProcess serve;
    serve.setProcessEnvironment(env);
    // The TLS receiver of the last notification, and the bundle it is checked with.
    QProcess tlsPeer;
    tlsPeer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tlsPeer.start(QStringLiteral(LIBSMTP_TEST_PYTHON),
        {QStringLiteral(LIBSMTP_TEST_DIR "/smtp_server.py"), QStringLiteral("--dir"),
            dir.path() + QStringLiteral("/mail"), QStringLiteral("--tls"), QStringLiteral("starttls"),
            QStringLiteral("--cert-dir"), dir.path() + QStringLiteral("/certs")});
    tlsPeer.waitForStarted();
    while (!tlsPeer.canReadLine() && tlsPeer.waitForReadyRead(30000)) {
    }
    int const tlsPort = tlsPeer.readLine().trimmed().mid(5).toInt();
    QString const bundle = dir.path() + QStringLiteral("/bundle.pem");
    {
        QFile system(QStringLiteral("/etc/ssl/certs/ca-certificates.crt")),
            ca(dir.path() + QStringLiteral("/certs/ca.pem")), out(bundle);
        if (tlsPort <= 0 || !system.open(QIODevice::ReadOnly) || !ca.open(QIODevice::ReadOnly) ||
            !out.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "needs tests/smtp_server.py and /etc/ssl/certs/ca-certificates.crt\n");
            return 1;
        }
        out.write(system.readAll() + "\n" + ca.readAll());
    }

    serve.start(tool, {QStringLiteral("--db"), db, QStringLiteral("--ca-file"), bundle, QStringLiteral("--log-level"),
                          QStringLiteral("4"), QStringLiteral("serve"), QStringLiteral("--rate"), QStringLiteral("0")});
    QByteArray seen;
    if (!waitForStderr(serve, "serving requests", &seen)) return 1;
    qint64 const pid = serve.processId();
    memory_t const idle = memoryOf(pid);
    int const idleThreads = threadsOf(pid);

    int answered = 0, failed = 0;
    // At most a few requests written ahead: the tool reads them as lines
    // of its own, which would otherwise be the largest thing in a burst.
    auto sendAndWait = [&](int n) {
        int const target = answered + n;
        int written = answered;
        QElapsedTimer t;
        t.start();
        while (answered < target && t.elapsed() < 600000) {
            for (; written < target && written - answered < 8; ++written)
                serve.write(
                    "{\"subject\":\"Door " + QByteArray::number(written) + "\",\"text\":\"<p>Front door open</p>\"}\n");
            serve.waitForReadyRead(200);
            while (serve.canReadLine()) {
                QByteArray const l = serve.readLine();
                if (!l.contains("\"ok\":true") && failed++ < 3) std::fprintf(stderr, "failed: %s", l.constData());
                ++answered;
            }
            serve.readAllStandardError();
        }
        // Back at rest: its threads back to the idle number.
        while (threadsOf(pid) > idleThreads && t.elapsed() < 600000) QThread::msleep(10);
    };
    sendAndWait(1);
    memory_t const warm = memoryOf(pid);
    QElapsedTimer burstTime;
    burstTime.start();
    sendAndWait(burst);
    double const seconds = burstTime.elapsed() / 1000.0;
    memory_t const after = memoryOf(pid);
    runTool({QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("--port"), QString::number(tlsPort),
        QStringLiteral("--connection"), QStringLiteral("STARTTLS")});
    sendAndWait(1);
    memory_t const tls = memoryOf(pid);
    serve.closeWriteChannel();
    serve.waitForFinished(60000);
    tlsPeer.closeWriteChannel();
    tlsPeer.waitForFinished(5000);

    std::printf("KiB; engine: %d notifications handed over at once, delivered in %.1f s; serve: %d one after the "
                "other in %.1f s; %d of %d reached the sink, %d failed\n",
        burst, engineSeconds, burst, seconds, int(sink.messages()), engineMessages + 1 + burst, failed);
    std::printf("%-13s %8s %8s %8s %8s %8s | %8s %8s %8s  (over bare Qt)\n", "", "private", "dirty", "clean", "anon",
        "RSS", "private", "dirty", "anon");
    row("bare Qt", bareQt, bareQt);
    row("libraries", libs, bareQt);
    row("engine idle", engineIdle, bareQt);
    row("engine 1", engineWarm, bareQt);
    row("engine burst", engineBurst, bareQt);
    row("serve idle", idle, bareQt);
    row("serve 1", warm, bareQt);
    row("serve burst", after, bareQt);
    row("serve TLS", tls, bareQt);
    auto change = [](const char* what, memory_t const& a, memory_t const& b) {
        std::printf("%-26s private %+6ld, dirty %+6ld, anonymous %+6ld, RSS %+6ld\n", what,
            b.privateKb() - a.privateKb(), b.dirty - a.dirty, b.anonymous - a.anonymous, b.rss - a.rss);
    };
    change("engine burst - engine 1:", engineWarm, engineBurst);
    change("serve burst - serve 1:", warm, after);
    change("serve TLS - serve burst:", after, tls);
    std::printf("private = dirty + clean (Private_Dirty, Private_Clean of smaps_rollup); clean pages are library code\n"
                "no other process maps at the moment, so that column moves with what else runs.\n");
    return 0;
}
