// Benchmark of a burst of notifications on one kept connection:
//
//   unshare --net sh -c 'ip link set lo up && taskset -c 2 build/bench/smtp_client/bench_smtp_burst [messages]'
//
// (the client on one CPU, the sink on LIBSMTP_BENCH_SINK_CPU, another)
//
// messages: the burst (default 200, at least 60: a warm-up of 10 and 50
// samples). Takes well under a minute. Clients, all on one connection kept
// for the burst: our queued sends (the worker keeps the connection),
// libcurl with one easy handle reused (curl_easy_perform per message,
// libcurl keeps the connection) and Python's smtplib with one SMTP object.
// The same message bytes for all three (the ones our client sent first in
// that row), same receiver, same run.
//
// 1. the fast sink (bench/common/fast_sink_t.h: canned replies, writes
//    nothing, a few microseconds a message; in a process of its own on the
//    CPU LIBSMTP_BENCH_SINK_CPU, bench/common/sink_process_t.h), offering
//    PIPELINING: {plain TCP without AUTH; STARTTLS with AUTH PLAIN, the
//    certificate checked against the test CA alone; the same against the
//    system bundle /etc/ssl/certs/ca-certificates.crt with the test CA
//    appended} x {1, 10, 100 recipients} x {libsmtp, libcurl, smtplib} x
//    {a pipelined group's replies in one write, each reply in a write of
//    its own}.
//    Per message: the median (and p90) of the intervals between successive
//    deliveries after the warm-up (the first interval holds the connection,
//    TLS and login), and libcurl/ours, smtplib/ours of the medians. Then the
//    whole burst's mean per message, setup included (one figure a burst),
//    which is where the CA file's size shows.
// 2. the same against tests/smtp_server.py (aiosmtpd, ~0.7 ms a message of
//    its own, so it dominates the ratios), 1 recipient, plain and STARTTLS
//    with AUTH PLAIN: the rows of earlier runs, to compare with.
// 3. round trips per message with 10 recipients on a kept connection,
//    through a loopback relay that holds every chunk 10 ms in each
//    direction to tests/smtp_server.py: the time per message divided by the
//    20 ms of a round trip, and the client's flights per message counted in
//    the receiver's log.

#include "sink_process_t.h"
#include "smtp_client_t.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QEventLoop>
#include <QTimer>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

class burst_sender_t : public QObject {
    Q_OBJECT
signals:
    void connect_login_send(email_message_t message);
};

namespace {

const QString kUser = QStringLiteral("bench@example.org");
const QString kPassword = QStringLiteral("bench-Pa55");

QStringList recipientsOf(int n) {
    QStringList out;
    for (int i = 0; i < n; ++i) out << QStringLiteral("r%1@example.org").arg(i);
    return out;
}

email_message_t message(QStringList const& recipients) {
    email_message_t m;
    m.setSubject(QStringLiteral("Burst"));
    m.setSender(email_address_t(kUser, QStringLiteral("Bench")));
    QList<email_address_t> to;
    for (QString const& r : recipients) to << email_address_t(r, {});
    m.setDestinationCCN(to);
    QString html = QStringLiteral("<html><body>");
    for (int i = 0; i < 40; ++i) html += QStringLiteral("<p>Line %1 of the burst message.</p>\n").arg(i);
    m.setBody(html + QStringLiteral("</body></html>"));
    return m;
}

// A helper process that prints "PORT n" first.
struct process_t {
    QProcess proc;
    int port = 0;
    bool start(QStringList const& args) {
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc.start(QStringLiteral(LIBSMTP_TEST_PYTHON), args);
        if (!proc.waitForStarted(10000)) return false;
        while (!proc.canReadLine() && proc.waitForReadyRead(30000)) {
        }
        QByteArray const line = proc.readLine().trimmed();
        if (line.startsWith("PORT ")) port = line.mid(5).toInt();
        return port > 0;
    }
    ~process_t() {
        proc.closeWriteChannel();
        if (!proc.waitForFinished(5000)) proc.kill();
        proc.waitForFinished(2000);
    }
};

// The certificates of every receiver (the test CA, a server certificate for
// 127.0.0.1), made once by tests/smtp_server.py.
QString certDir;

struct receiver_t : process_t {
    QTemporaryDir dir;
    bool start(QStringList const& more) {
        return process_t::start(
            QStringList{QStringLiteral(LIBSMTP_TEST_DIR "/smtp_server.py"), QStringLiteral("--dir"),
                dir.filePath(QStringLiteral("mail")), QStringLiteral("--log"), dir.filePath(QStringLiteral("log")),
                QStringLiteral("--cert-dir"), certDir, QStringLiteral("--pipelining")} +
            more);
    }
    QString ca() const { return certDir + QStringLiteral("/ca.pem"); }
    int received() const {
        return QDir(dir.filePath(QStringLiteral("mail"))).entryList({QStringLiteral("*.json")}).size();
    }
    QByteArray firstMessage() const {
        QFile f(dir.filePath(QStringLiteral("mail/1.eml")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The client's flights: runs of client lines between server lines.
    int flights() const {
        QFile f(dir.filePath(QStringLiteral("log")));
        if (!f.open(QIODevice::ReadOnly)) return 0;
        int n = 0;
        bool in = false;
        for (QByteArray const& l : f.readAll().split('\n')) {
            if (l.startsWith("C: ")) {
                if (!in) ++n;
                in = true;
            } else if (l.startsWith("S: ")) {
                in = false;
            }
        }
        return n;
    }
};

// Holds every chunk 10 ms in each direction, in order.
const char* relayScript = R"(
import asyncio, sys
target, delay = int(sys.argv[1]), float(sys.argv[2])
async def pump(reader, writer):
    loop = asyncio.get_running_loop(); queue = asyncio.Queue()
    async def out():
        while True:
            due, data = await queue.get()
            if data is None: break
            wait = due - loop.time()
            if wait > 0: await asyncio.sleep(wait)
            writer.write(data); await writer.drain()
        writer.close()
    sender = asyncio.ensure_future(out())
    while True:
        data = await reader.read(65536)
        queue.put_nowait((loop.time() + delay, data or None))
        if not data: break
    await sender
async def handle(cr, cw):
    sr, sw = await asyncio.open_connection('127.0.0.1', target)
    await asyncio.gather(pump(cr, sw), pump(sr, cw), return_exceptions=True)
async def main():
    srv = await asyncio.start_server(handle, '127.0.0.1', 0)
    print('PORT %d' % srv.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
asyncio.run(main())
)";

// The milliseconds from the start of a burst to each delivery, in order.
using times_t = std::vector<double>;

int const kWarmUp = 10;

struct figures_t {
    double median = 0, p90 = 0, mean = 0;  // ms per message
    bool complete = false;                 // every message of the burst delivered
};

// Intervals between successive deliveries after the warm-up; the mean over
// the whole burst, setup included.
figures_t figuresOf(times_t const& t, int n) {
    figures_t f;
    f.complete = int(t.size()) == n;
    if (t.size() <= size_t(kWarmUp)) return f;
    std::vector<double> d;
    for (size_t i = size_t(kWarmUp); i < t.size(); ++i) d.push_back(t[i] - t[i - 1]);
    std::sort(d.begin(), d.end());
    f.median = d[d.size() / 2];
    f.p90 = d[std::min(d.size() - 1, d.size() * 9 / 10)];
    f.mean = t.back() / double(t.size());
    return f;
}

// Our queued sends: the worker keeps the connection for the burst.
times_t oursBurst(int port, bool tls, QString const& ca, QStringList const& recipients, int n) {
    smtp_client_t client(QStringLiteral("127.0.0.1"), port, tls ? QStringLiteral("STARTTLS") : QStringLiteral("TCP"),
        QStringLiteral("bench.example.org"));
    client.setCA(ca);
    client.setAuthMethod(tls ? QStringLiteral("PLAIN") : QStringLiteral("NONE"));
    if (tls) {
        client.setUser(kUser);
        client.setPassword(kPassword);
    }
    client.setIdleSeconds(30);
    burst_sender_t sender;
    QObject::connect(&sender, &burst_sender_t::connect_login_send, &client, &smtp_client_t::connect_login_send,
        Qt::QueuedConnection);
    times_t times;
    times.reserve(size_t(n));
    int done = 0, failed = 0;
    QEventLoop loop;
    QElapsedTimer t;
    QObject::connect(&client, &smtp_client_t::delivered, [&](bool ok, int, QString const& why) {
        if (ok)
            times.push_back(t.nsecsElapsed() / 1e6);
        else if (failed++ == 0)
            std::printf("  our send failed: %s\n", qPrintable(why));
        if (++done == n) loop.quit();
    });
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    email_message_t const m = message(recipients);
    t.start();
    for (int i = 0; i < n; ++i) emit sender.connect_login_send(m);
    loop.exec();
    smtp_client_t::waitForPendingTransfers(-1);
    return times;
}

double oursPerMessage(int port, bool tls, QString const& ca, QStringList const& recipients, int n) {
    times_t const t = oursBurst(port, tls, ca, recipients, n);
    return t.empty() ? 0 : t.back() / n;
}

struct upload_t {
    QByteArray const* data;
    qsizetype offset;
};
size_t readUpload(char* buffer, size_t size, size_t count, void* self) {
    auto* u = static_cast<upload_t*>(self);
    size_t const n = std::min(size * count, size_t(u->data->size() - u->offset));
    std::memcpy(buffer, u->data->constData() + u->offset, n);
    u->offset += qsizetype(n);
    return n;
}

// libcurl with one easy handle: it keeps the connection between performs.
times_t curlBurst(
    int port, bool tls, QString const& ca, QStringList const& recipients, QByteArray const& bytes, int n) {
    CURL* c = curl_easy_init();
    QByteArray const url = "smtp://127.0.0.1:" + QByteArray::number(port) + "/bench.example.org";
    QByteArray const from = "<" + kUser.toLatin1() + ">", user = kUser.toLatin1(), pass = kPassword.toLatin1(),
                     caFile = ca.toLocal8Bit();
    curl_slist* rcpt = nullptr;
    for (QString const& r : recipients) rcpt = curl_slist_append(rcpt, ("<" + r.toLatin1() + ">").constData());
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.constData());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(bytes.size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &readUpload);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (tls) {
        curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());
        curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(c, CURLOPT_PASSWORD, pass.constData());
        curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    }
    upload_t up{&bytes, 0};
    curl_easy_setopt(c, CURLOPT_READDATA, &up);
    times_t times;
    times.reserve(size_t(n));
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) {
        up.offset = 0;
        CURLcode const rc = curl_easy_perform(c);
        if (rc != CURLE_OK) {
            std::printf("  libcurl failed: %s\n", curl_easy_strerror(rc));
            break;
        }
        times.push_back(t.nsecsElapsed() / 1e6);
    }
    curl_easy_cleanup(c);
    curl_slist_free_all(rcpt);
    return times;
}

double curlPerMessage(
    int port, bool tls, QString const& ca, QStringList const& recipients, QByteArray const& bytes, int n) {
    times_t const t = curlBurst(port, tls, ca, recipients, bytes, n);
    return t.empty() ? 0 : t.back() / n;
}

// Python's smtplib with one SMTP object, timed inside the interpreter.
times_t smtplibBurst(int port, bool tls, QString const& ca, QStringList const& recipients, QString const& eml, int n) {
    QString const script = QStringLiteral(
        "import smtplib,ssl,sys,time\n"
        "port,tls,ca,eml,rc,n=int(sys.argv[1]),sys.argv[2]=='1',sys.argv[3],sys.argv[4],sys.argv[5].split(','),int(sys."
        "argv[6])\n"
        "msg=open(eml,'rb').read()\n"
        "done=[]\n"
        "t=time.perf_counter()\n"
        "s=smtplib.SMTP('127.0.0.1',port,local_hostname='bench.example.org')\n"
        "if tls:\n"
        "  s.starttls(context=ssl.create_default_context(cafile=ca)); s.login(sys.argv[7],sys.argv[8])\n"
        "for i in range(n):\n"
        "  s.sendmail(sys.argv[7],rc,msg); done.append(time.perf_counter())\n"
        "s.quit(); print(' '.join('%.6f'%((d-t)*1000) for d in done))\n");
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral(LIBSMTP_TEST_PYTHON),
        {QStringLiteral("-c"), script, QString::number(port), tls ? QStringLiteral("1") : QStringLiteral("0"), ca, eml,
            recipients.join(QLatin1Char(',')), QString::number(n), kUser, kPassword});
    p.waitForFinished(600000);
    times_t times;
    for (QByteArray const& v : p.readAllStandardOutput().trimmed().split(' '))
        if (!v.isEmpty()) times.push_back(v.toDouble());
    return times;
}

double smtplibPerMessage(
    int port, bool tls, QString const& ca, QStringList const& recipients, QString const& eml, int n) {
    times_t const t = smtplibBurst(port, tls, ca, recipients, eml, n);
    return t.empty() ? 0 : t.back() / n;
}

bool writeFile(QString const& path, QByteArray const& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

struct row_t {
    QByteArray name;
    int recipients = 0;
    figures_t f[3];  // libsmtp, libcurl, smtplib
    long received[3] = {0, 0, 0};
    int bytes = 0;
};

void printRows(std::vector<row_t> const& rows, int n, bool whole) {
    if (!whole)
        std::printf("%-30s %4s %17s %17s %17s %13s %13s\n", "ms per message, median [p90]", "rcpt", "libsmtp",
            "libcurl", "smtplib", "libcurl/ours", "smtplib/ours");
    else
        std::printf("%-30s %4s %10s %10s %10s %13s %13s\n", "ms per message, burst mean", "rcpt", "libsmtp", "libcurl",
            "smtplib", "libcurl/ours", "smtplib/ours");
    for (row_t const& r : rows) {
        auto value = [&](int i) { return whole ? r.f[i].mean : r.f[i].median; };
        if (!whole)
            std::printf("%-30s %4d %8.3f [%6.3f] %8.3f [%6.3f] %8.3f [%6.3f] %13.2f %13.2f", r.name.constData(),
                r.recipients, r.f[0].median, r.f[0].p90, r.f[1].median, r.f[1].p90, r.f[2].median, r.f[2].p90,
                value(1) / value(0), value(2) / value(0));
        else
            std::printf("%-30s %4d %10.3f %10.3f %10.3f %13.2f %13.2f", r.name.constData(), r.recipients, value(0),
                value(1), value(2), value(1) / value(0), value(2) / value(0));
        if (!whole && (r.received[0] != n || r.received[1] != n || r.received[2] != n || !r.f[0].complete ||
                          !r.f[1].complete || !r.f[2].complete))
            std::printf("   INCOMPLETE (received %ld/%ld/%ld of %d)", r.received[0], r.received[1], r.received[2], n);
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int const n = argc > 1 ? std::max(kWarmUp + 50, atoi(argv[1])) : 200;
    QTemporaryDir tmp;
    QString const eml = tmp.filePath(QStringLiteral("m.eml"));
    certDir = tmp.filePath(QStringLiteral("certs"));
    QElapsedTimer wall;
    wall.start();

    // --- 2 first: its receivers make the certificates, its first message
    // gives the bytes of the later parts.
    std::vector<row_t> aiosmtpd;
    QByteArray bytes;
    for (bool tls : {false, true}) {
        QStringList const auth = tls ? QStringList{QStringLiteral("--tls"), QStringLiteral("starttls"),
                                           QStringLiteral("--user"), kUser, QStringLiteral("--password"), kPassword}
                                     : QStringList{};
        receiver_t ours, curl, py;
        if (!ours.start(auth) || !curl.start(auth) || !py.start(auth)) {
            std::fprintf(stderr, "the loopback receiver did not start\n");
            return 1;
        }
        QStringList const one = recipientsOf(1);
        row_t r;
        r.name = tls ? "aiosmtpd STARTTLS+AUTH, CA" : "aiosmtpd plain";
        r.recipients = 1;
        r.f[0] = figuresOf(oursBurst(ours.port, tls, ours.ca(), one, n), n);
        QByteArray const first = ours.firstMessage();
        if (bytes.isEmpty()) bytes = first;
        if (!writeFile(eml, first)) return 1;
        r.f[1] = figuresOf(curlBurst(curl.port, tls, curl.ca(), one, first, n), n);
        r.f[2] = figuresOf(smtplibBurst(py.port, tls, py.ca(), one, eml, n), n);
        r.received[0] = ours.received();
        r.received[1] = curl.received();
        r.received[2] = py.received();
        r.bytes = int(first.size());
        aiosmtpd.push_back(r);
    }

    // The system bundle with the test CA appended, as a panel's would be.
    QString const ca = certDir + QStringLiteral("/ca.pem"), bundle = tmp.filePath(QStringLiteral("bundle.pem"));
    {
        QFile system(QStringLiteral("/etc/ssl/certs/ca-certificates.crt")), test(ca);
        if (!system.open(QIODevice::ReadOnly) || !test.open(QIODevice::ReadOnly) ||
            !writeFile(bundle, system.readAll() + "\n" + test.readAll())) {
            std::fprintf(stderr, "needs /etc/ssl/certs/ca-certificates.crt and the test CA\n");
            return 1;
        }
    }
    std::string const cert = (certDir + QStringLiteral("/server.pem")).toStdString(),
                      key = (certDir + QStringLiteral("/server.key")).toStdString();

    // --- 1. the matrix against the fast sink
    std::vector<row_t> fast;
    struct mode_t {
        const char* name;
        bool tls;
        QString ca;
    };
    for (bool perWrite : {false, true}) {
        for (mode_t const& mode : {mode_t{"fast plain", false, ca}, mode_t{"fast STARTTLS+AUTH, CA", true, ca},
                 mode_t{"fast STARTTLS+AUTH, bundle", true, bundle}}) {
            for (int recipients : {1, 10, 100}) {
                QStringList const to = recipientsOf(recipients);
                sink_process_t::options_t o;
                if (mode.tls) o = {QString::fromStdString(cert), QString::fromStdString(key), perWrite};
                o.replyPerWrite = perWrite;
                std::unique_ptr<sink_process_t> sinks[3];
                for (auto& s : sinks) s = std::make_unique<sink_process_t>(o);
                if (!sinks[0]->ok() || !sinks[1]->ok() || !sinks[2]->ok()) {
                    std::fprintf(stderr, "the fast sink did not start (certificate %s)\n", cert.c_str());
                    return 1;
                }
                row_t r;
                r.name = QByteArray(mode.name) + (perWrite ? ", 1 reply/write" : "");
                r.recipients = recipients;
                r.f[0] = figuresOf(oursBurst(sinks[0]->port(), mode.tls, mode.ca, to, n), n);
                QByteArray const first = sinks[0]->firstMessage();
                QString const rowEml = tmp.filePath(QStringLiteral("fast.eml"));
                if (!writeFile(rowEml, first)) return 1;
                r.f[1] = figuresOf(curlBurst(sinks[1]->port(), mode.tls, mode.ca, to, first, n), n);
                r.f[2] = figuresOf(smtplibBurst(sinks[2]->port(), mode.tls, mode.ca, to, rowEml, n), n);
                for (int i = 0; i < 3; ++i) r.received[i] = sinks[i]->messages();
                r.bytes = int(first.size());
                fast.push_back(r);
            }
        }
    }

    std::printf("burst of %d messages on one kept connection, %d bytes a message; per message: the intervals between "
                "deliveries after a warm-up of %d (%d samples)\n\n",
        n, int(bytes.size()), kWarmUp, n - kWarmUp);
    printRows(fast, n, false);
    std::printf("\n");
    printRows(aiosmtpd, n, false);
    std::printf("\nthe whole burst, setup (connection, TLS, login) included:\n");
    printRows(fast, n, true);
    printRows(aiosmtpd, n, true);

    int const m = std::max(5, n / 10);
    std::printf("\nround trips per message, 10 recipients, %d messages on one kept connection, 10 ms each way:\n", m);
    std::printf("%-10s %12s %16s %18s\n", "", "ms/message", "round trips est.", "flights/message");
    QStringList const ten = recipientsOf(10);
    if (!writeFile(eml, bytes)) return 1;  // the message of the plain aiosmtpd row
    for (int who = 0; who < 3; ++who) {
        receiver_t r;
        process_t relay;
        if (!r.start({}) || !relay.start({QStringLiteral("-c"), QString::fromLatin1(relayScript),
                                QString::number(r.port), QStringLiteral("0.010")})) {
            std::fprintf(stderr, "the receiver or the relay did not start\n");
            return 1;
        }
        double ms = 0;
        if (who == 0) ms = oursPerMessage(relay.port, false, r.ca(), ten, m);
        if (who == 1) ms = curlPerMessage(relay.port, false, r.ca(), ten, bytes, m);
        if (who == 2) ms = smtplibPerMessage(relay.port, false, r.ca(), ten, eml, m);
        // The session's own flights (greeting, EHLO, QUIT) spread over the burst.
        std::printf("%-10s %12.1f %16.2f %18.2f\n",
            who == 0   ? "libsmtp"
            : who == 1 ? "libcurl"
                       : "smtplib",
            ms, ms / 20.0, double(r.flights()) / m);
    }
    std::printf("\nwhole run %.0f s\n", wall.elapsed() / 1000.0);
    return 0;
}

#include "bench_smtp_burst.moc"
