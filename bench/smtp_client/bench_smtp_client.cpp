// Benchmarks of the SMTP client against the loopback receiver.
//
//   bench_smtp_client            all figures
//   bench_smtp_client --send-one PORT   (internal: the peak-memory child)
//
// 1. time on the calling thread of a queued connect_login_send with 10
//    recipients (median; goal < 100 us);
// 2. delivery time of one message to 1, 10 and 100 recipients, our client
//    against Python's smtplib and the curl command line, same message, same
//    receiver, same run (medians and ratios);
// 3. peak resident memory of a process that sends one message.

#include "smtp_client_t.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

// A slot called directly has no sender(), so queuedCost emits through this object to reach the
// client the way a connected caller would. Q_OBJECT in a .cpp file is why the .moc file is
// included at the end.
class bench_sender_t : public QObject {
    Q_OBJECT
signals:
    void connect_login_send(email_message_t message);
};

namespace {

// Builds the same subject and body for each size, so only the recipient count changes between
// rows. Addresses are distinct, r0 to r(n-1), and go into the CCN list, from which deliveryTimes
// reads them back for the other two clients.
email_message_t message(int recipients) {
    email_message_t m;
    m.setSubject(QStringLiteral("Benchmark"));
    m.setSender(email_address_t(QStringLiteral("bench@example.org"), QStringLiteral("Bench")));
    QList<email_address_t> to;
    for (int i = 0; i < recipients; ++i) to << email_address_t(QStringLiteral("r%1@example.org").arg(i), {});
    m.setDestinationCCN(to);
    QString html = QStringLiteral("<html><body>");
    for (int i = 0; i < 40; ++i) html += QStringLiteral("<p>Line %1 of the benchmark message.</p>\n").arg(i);
    m.setBody(html + QStringLiteral("</body></html>"));
    return m;
}

// Takes its own copy, so the caller's samples keep their order. It picks the element at size/2:
// index 3 of 7 samples, and for an even count the upper of the middle two, index 150 of 300. An
// empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct server_t {
    // Declared before proc and so destroyed after it: the receiver's directory outlives the
    // process object that uses it.
    QTemporaryDir dir;
    QProcess proc;
    int port = 0;
    server_t() {
        // Only stderr is passed through to the terminal; stdout stays readable here, because the
        // port arrives on it.
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc.start(QStringLiteral(LIBSMTP_TEST_PYTHON),
            {QStringLiteral(LIBSMTP_TEST_DIR "/smtp_server.py"), QStringLiteral("--dir"), dir.path()});
        proc.waitForStarted();
        // Ends when a full line is there, or when a wait fails because 30 s passed without output
        // or the process ended.
        while (!proc.canReadLine() && proc.waitForReadyRead(30000)) {
        }
        // Drops the first five characters of the line and converts the rest. Without a number
        // there toInt gives 0, which main takes as a failed start.
        port = proc.readLine().trimmed().mid(5).toInt();
    }
    ~server_t() {
        proc.closeWriteChannel();
        proc.waitForFinished(5000);
    }
};

// The caller owns the returned client and deletes it.
smtp_client_t* client(int port) {
    auto* c = new smtp_client_t(
        QStringLiteral("127.0.0.1"), port, QStringLiteral("TCP"), QStringLiteral("bench.example.org"));
    c->setAuthMethod(QStringLiteral("NONE"));
    return c;
}

void queuedCost(int port) {
    smtp_client_t* c = client(port);
    bench_sender_t s;
    // Direct connection: the slot runs here, as it would on the client's
    // thread from the event loop, with sender() set.
    QObject::connect(&s, SIGNAL(connect_login_send(email_message_t)), c, SLOT(connect_login_send(email_message_t)),
        Qt::DirectConnection);
    // Built once, outside the timed part, so composing the HTML is not counted.
    email_message_t const m = message(10);
    std::vector<double> us;
    QElapsedTimer t;
    for (int i = 0; i < 300; ++i) {
        t.start();
        emit s.connect_login_send(m);
        us.push_back(t.nsecsElapsed() / 1000.0);
    }
    std::printf(
        "queued connect_login_send, 10 recipients, calling thread: median %.1f us (goal < 100 us), max %.1f us\n",
        median(us), *std::max_element(us.begin(), us.end()));
    // Comes before the delete and before deliveryTimes, so that transfers begun by the 300 emits
    // do not overlap with the next measurements on the same receiver.
    smtp_client_t::waitForPendingTransfers(-1);
    delete c;
}

void deliveryTimes(int port) {
    std::printf("\ndelivery of one message (median of 7, ms):\n%12s %10s %10s %10s %12s %12s\n", "recipients",
        "libsmtp", "smtplib", "curl CLI", "smtplib/us", "curl/us");
    QTemporaryDir tmp;
    for (int n : {1, 10, 100}) {
        email_message_t const m = message(n);
        // One client object serves all seven sends of a row, while the Python loop makes a new
        // SMTP object for each send and curl a new process.
        smtp_client_t* c = client(port);
        std::vector<double> ours, py, cli;
        QElapsedTimer t;
        for (int i = 0; i < 7; ++i) {
            t.start();
            if (!c->connect_login_send(m)) std::printf("send failed: %s\n", qPrintable(c->getErrorMessage()));
            ours.push_back(t.nsecsElapsed() / 1e6);
        }
        delete c;
        // The same message for the other two: the bytes our client sent.
        QDir saved(QDir::tempPath());
        QString eml = tmp.path() + QStringLiteral("/m.eml");
        {
            // The inner block closes the file, which flushes it before Python and curl open it by
            // name.
            QFile f(eml);
            f.open(QIODevice::WriteOnly);
            f.write("From: bench@example.org\r\nSubject: Benchmark\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: text/html; charset=UTF-8\r\n\r\n");
            // The body has bare LF line ends, so each becomes exactly one CRLF.
            f.write(m.getBody().toUtf8().replace("\n", "\r\n"));
        }
        QStringList rcpts;
        for (auto const& a : m.getDestinationCCN()) rcpts << a.getAddress();
        // Python: timed inside the interpreter (no start-up cost).
        QString const script = QStringLiteral(
            "import smtplib,sys,time\n"
            "msg=open(sys.argv[2],'rb').read(); rc=sys.argv[3].split(',')\n"
            "ts=[]\n"
            "for i in range(7):\n"
            "  t=time.perf_counter(); s=smtplib.SMTP('127.0.0.1',int(sys.argv[1]),local_hostname='bench.example.org')\n"
            "  s.sendmail('bench@example.org',rc,msg); s.quit(); ts.append((time.perf_counter()-t)*1000)\n"
            "print(' '.join(map(str,ts)))\n");
        QProcess p;
        p.start(QStringLiteral(LIBSMTP_TEST_PYTHON),
            {QStringLiteral("-c"), script, QString::number(port), eml, rcpts.join(QLatin1Char(','))});
        p.waitForFinished(120000);
        // The script prints its seven times in ms on one line, separated by spaces. Empty output
        // still splits into one empty field, which converts to 0 and shows as 0.00 in the row.
        for (QByteArray const& v : p.readAllStandardOutput().trimmed().split(' ')) py.push_back(v.toDouble());
        // curl CLI: one process per message, as a script would run it.
        QStringList args{QStringLiteral("-s"), QStringLiteral("--url"),
            QStringLiteral("smtp://127.0.0.1:%1/bench.example.org").arg(port), QStringLiteral("--mail-from"),
            QStringLiteral("bench@example.org"), QStringLiteral("-T"), eml};
        for (QString const& r : rcpts) args << QStringLiteral("--mail-rcpt") << r;
        for (int i = 0; i < 7; ++i) {
            QProcess cp;
            t.start();
            cp.start(QStringLiteral("curl"), args);
            cp.waitForFinished(60000);
            cli.push_back(t.nsecsElapsed() / 1e6);
        }
        // Our median is the divisor: 3 ms for smtplib against 1.5 ms for ours prints 2.00, so
        // values above 1 mean ours was faster.
        double const o = median(ours), a = median(py), b = median(cli);
        std::printf("%12d %10.2f %10.2f %10.2f %12.2f %12.2f\n", n, o, a, b, a / o, b / o);
    }
}

// Runs this same binary with --send-one and the port, the argc == 3 case in main. The receiver
// must still be running.
void peakMemory(int port, char const* self) {
    pid_t const pid = fork();
    if (pid == 0) {
        execl(self, self, "--send-one", QByteArray::number(port).constData(), static_cast<char*>(nullptr));
        // Reached only if execl fails, and then shows as exit 127. _exit skips the stdio flush,
        // which would otherwise print the parent's buffered output a second time.
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    // wait4 reports the usage of this one child; RUSAGE_CHILDREN would also take in the Python and
    // curl processes run earlier. On Linux ru_maxrss is in KiB.
    wait4(pid, &status, 0, &ru);
    std::printf("\npeak RSS of a process that sends one message: %ld KiB (exit %d)\n", ru.ru_maxrss,
        WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Handled before server_t is created, so the child sends to its parent's receiver instead of
    // starting another. The exit code tells peakMemory whether the send worked.
    if (argc == 3 && QByteArray(argv[1]) == "--send-one") {
        smtp_client_t* c = client(QByteArray(argv[2]).toInt());
        bool const ok = c->connect_login_send(message(1));
        delete c;
        return ok ? 0 : 1;
    }
    // Lives until main returns, so all three measurements share one receiver and its destructor
    // stops it after the last.
    server_t server;
    if (server.port <= 0) {
        std::fprintf(stderr, "the loopback receiver did not start\n");
        return 1;
    }
    queuedCost(server.port);
    deliveryTimes(server.port);
    peakMemory(server.port, argv[0]);
    return 0;
}

#include "bench_smtp_client.moc"
