// Benchmark of a burst of notifications on one kept connection, against the
// loopback receiver (tests/smtp_server.py, offering PIPELINING):
//
//   unshare --net sh -c 'ip link set lo up && build/bench/smtp_client/bench_smtp_burst [messages]'
//
// 1. per-message time in a burst (default 200 messages, one recipient):
//    our queued sends (the worker keeps the connection), libcurl with one
//    easy handle reused (curl_easy_perform per message, libcurl keeps the
//    connection) and Python's smtplib with one SMTP object; plain TCP
//    without AUTH, then STARTTLS with AUTH PLAIN. The same message bytes for
//    all three (the ones our client sent first), same receiver, same run.
// 2. round trips per message with 10 recipients on a kept connection,
//    through a loopback relay that holds every chunk 10 ms in each
//    direction: the time per message divided by the 20 ms of a round trip,
//    and the client's flights per message counted in the receiver's log.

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

#include <cstdio>
#include <cstring>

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

struct receiver_t : process_t {
    QTemporaryDir dir;
    bool start(QStringList const& more) {
        return process_t::start(QStringList{QStringLiteral(LIBSMTP_TEST_DIR "/smtp_server.py"), QStringLiteral("--dir"),
                                            dir.filePath(QStringLiteral("mail")), QStringLiteral("--log"),
                                            dir.filePath(QStringLiteral("log")), QStringLiteral("--cert-dir"),
                                            dir.filePath(QStringLiteral("certs")), QStringLiteral("--pipelining")} +
                                more);
    }
    QString ca() const { return dir.filePath(QStringLiteral("certs/ca.pem")); }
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

// Our queued sends: the worker keeps the connection for the burst.
double oursPerMessage(int port, bool tls, QString const& ca, QStringList const& recipients, int n) {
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
    int done = 0, failed = 0;
    QEventLoop loop;
    QObject::connect(&client, &smtp_client_t::delivered, [&](bool ok, int, QString const& why) {
        if (!ok && failed++ == 0) std::printf("  our send failed: %s\n", qPrintable(why));
        if (++done == n) loop.quit();
    });
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    email_message_t const m = message(recipients);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) emit sender.connect_login_send(m);
    loop.exec();
    double const ms = t.nsecsElapsed() / 1e6 / n;
    smtp_client_t::waitForPendingTransfers(-1);
    return ms;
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
double curlPerMessage(int port, bool tls, QString const& ca, QStringList const& recipients, QByteArray const& bytes,
                      int n) {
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
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) {
        up.offset = 0;
        CURLcode const rc = curl_easy_perform(c);
        if (rc != CURLE_OK) {
            std::printf("  libcurl failed: %s\n", curl_easy_strerror(rc));
            break;
        }
    }
    double const ms = t.nsecsElapsed() / 1e6 / n;
    curl_easy_cleanup(c);
    curl_slist_free_all(rcpt);
    return ms;
}

// Python's smtplib with one SMTP object, timed inside the interpreter.
double smtplibPerMessage(int port, bool tls, QString const& ca, QStringList const& recipients, QString const& eml,
                         int n) {
    QString const script = QStringLiteral(
        "import smtplib,ssl,sys,time\n"
        "port,tls,ca,eml,rc,n=int(sys.argv[1]),sys.argv[2]=='1',sys.argv[3],sys.argv[4],sys.argv[5].split(','),int(sys."
        "argv[6])\n"
        "msg=open(eml,'rb').read()\n"
        "t=time.perf_counter()\n"
        "s=smtplib.SMTP('127.0.0.1',port,local_hostname='bench.example.org')\n"
        "if tls:\n"
        "  s.starttls(context=ssl.create_default_context(cafile=ca)); s.login(sys.argv[7],sys.argv[8])\n"
        "for i in range(n): s.sendmail(sys.argv[7],rc,msg)\n"
        "s.quit(); print((time.perf_counter()-t)*1000/n)\n");
    QProcess p;
    p.start(QStringLiteral(LIBSMTP_TEST_PYTHON),
            {QStringLiteral("-c"), script, QString::number(port), tls ? QStringLiteral("1") : QStringLiteral("0"), ca,
             eml, recipients.join(QLatin1Char(',')), QString::number(n), kUser, kPassword});
    p.waitForFinished(600000);
    return p.readAllStandardOutput().trimmed().toDouble();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int const n = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
    QTemporaryDir tmp;
    QString const eml = tmp.filePath(QStringLiteral("m.eml"));

    std::printf("burst of %d messages on one kept connection, 1 recipient (ms per message):\n", n);
    std::printf("%-18s %10s %10s %10s %14s %14s\n", "", "libsmtp", "libcurl", "smtplib", "libcurl/ours",
                "smtplib/ours");
    for (bool tls : {false, true}) {
        QStringList const auth = tls ? QStringList{QStringLiteral("--tls"),      QStringLiteral("starttls"),
                                                   QStringLiteral("--user"),     kUser,
                                                   QStringLiteral("--password"), kPassword}
                                     : QStringList{};
        receiver_t ours, curl, py;
        if (!ours.start(auth) || !curl.start(auth) || !py.start(auth)) {
            std::fprintf(stderr, "the loopback receiver did not start\n");
            return 1;
        }
        QStringList const one = recipientsOf(1);
        double const a = oursPerMessage(ours.port, tls, ours.ca(), one, n);
        QByteArray const bytes = ours.firstMessage();
        QFile f(eml);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        f.close();
        double const b = curlPerMessage(curl.port, tls, curl.ca(), one, bytes, n);
        double const c = smtplibPerMessage(py.port, tls, py.ca(), one, eml, n);
        std::printf("%-18s %10.3f %10.3f %10.3f %14.2f %14.2f   (received %d/%d/%d, %d bytes each)\n",
                    tls ? "STARTTLS+AUTH" : "plain", a, b, c, b / a, c / a, ours.received(), curl.received(),
                    py.received(), int(bytes.size()));
    }

    int const m = std::max(5, n / 10);
    std::printf("\nround trips per message, 10 recipients, %d messages on one kept connection, 10 ms each way:\n", m);
    std::printf("%-10s %12s %16s %18s\n", "", "ms/message", "round trips est.", "flights/message");
    QStringList const ten = recipientsOf(10);
    QByteArray bytes;  // the message of the first part
    {
        QFile g(eml);
        if (g.open(QIODevice::ReadOnly)) bytes = g.readAll();
    }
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
    return 0;
}

#include "bench_smtp_burst.moc"
