// Benchmark of one large HTML message, ours against libcurl and Python's
// smtplib, on the same bytes (the ones our client sent first):
//
//   taskset -c 2 build/bench/smtp_client/bench_smtp_large [5MB-repeats]
//   bench_smtp_large --child WHO PORT FILE REPEATS    (internal)
//
// Bodies of 100 KB and of 5 MB of HTML (paragraphs, some non-ASCII, lines
// that start with a dot). Each client runs in a child process of its own
// (its peak RSS is its own) and sends the message REPEATS times, a fresh
// connection each time, to the fast sink in a process of its own on the
// CPU LIBSMTP_BENCH_SINK_CPU (bench/common/sink_process_t.h). Ours: the
// library's direct connect_login_send (composing included) from the HTML;
// libcurl: the composed bytes from memory; smtplib: sendmail() of them.
// Per client: the median time of a send, the RSS of the idle process
// (started, the input in memory, nothing sent), the peak RSS of a process
// that sends once, the peak above idle (and that of the REPEATS sends);
// then the ratios to ours and ours above idle over the composed message's
// size (and over the HTML's).

#include "sink_process_t.h"
#include "smtp_client_t.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const QString kSender = QStringLiteral("bench@example.org");
const QString kTo = QStringLiteral("r0@example.org");

long statusKb(const char* field) {  // VmRSS, VmHWM of this process
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (QByteArray const& l : f.readAll().split('\n'))
        if (l.startsWith(field)) return l.mid(int(std::strlen(field)) + 1).trimmed().split(' ').value(0).toLong();
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

QString html(qsizetype bytes) {
    QString h = QStringLiteral("<html><head><style>p{margin:0}</style></head><body>\n");
    for (int i = 0; h.size() < bytes; ++i)
        h += QStringLiteral("<p class=\"row\">Sensor %1 – Temperatur 21,5 °C, Feuchte 40 %, alles in Ordnung.</p>\n"
                            ".line %1 starting with a dot\n")
                 .arg(i);
    return h + QStringLiteral("</body></html>\n");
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

// The child: prints "median_ms idle_kb peak_kb".
int child(QString const& who, int port, QString const& file, int repeats) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return 1;
    std::vector<double> times;
    QElapsedTimer t;
    long idle = 0;
    if (who == QLatin1String("ours")) {
        email_message_t m;
        m.setSubject(QStringLiteral("Large"));
        m.setSender(email_address_t(kSender, QStringLiteral("Bench")));
        m.setDestinationTO({email_address_t(kTo, {})});
        m.setBody(QString::fromUtf8(f.readAll()));
        smtp_client_t client(
            QStringLiteral("127.0.0.1"), port, QStringLiteral("TCP"), QStringLiteral("bench.example.org"));
        client.setAuthMethod(QStringLiteral("NONE"));
        idle = statusKb("VmRSS:");
        for (int i = 0; i < repeats; ++i) {
            t.start();
            if (!client.connect_login_send(m)) {
                std::fprintf(stderr, "our send failed: %s\n", qPrintable(client.getErrorMessage()));
                return 1;
            }
            times.push_back(t.nsecsElapsed() / 1e6);
        }
    } else {
        QByteArray const bytes = f.readAll();
        curl_global_init(CURL_GLOBAL_DEFAULT);
        QByteArray const url = "smtp://127.0.0.1:" + QByteArray::number(port) + "/bench.example.org";
        QByteArray const from = "<" + kSender.toLatin1() + ">";
        curl_slist* rcpt = curl_slist_append(nullptr, ("<" + kTo.toLatin1() + ">").constData());
        idle = statusKb("VmRSS:");
        for (int i = 0; i < repeats; ++i) {
            t.start();
            CURL* c = curl_easy_init();
            upload_t up{&bytes, 0};
            curl_easy_setopt(c, CURLOPT_URL, url.constData());
            curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.constData());
            curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(bytes.size()));
            curl_easy_setopt(c, CURLOPT_READFUNCTION, &readUpload);
            curl_easy_setopt(c, CURLOPT_READDATA, &up);
            curl_easy_setopt(c, CURLOPT_PROXY, "");
            CURLcode const rc = curl_easy_perform(c);
            curl_easy_cleanup(c);
            if (rc != CURLE_OK) {
                std::fprintf(stderr, "libcurl failed: %s\n", curl_easy_strerror(rc));
                return 1;
            }
            times.push_back(t.nsecsElapsed() / 1e6);
        }
        curl_slist_free_all(rcpt);
    }
    std::printf("%.3f %ld %ld\n", median(times), idle, statusKb("VmHWM:"));
    return 0;
}

struct result_t {
    double ms = 0;
    long idle = 0, peak = 0;
    bool ok = false;
};

result_t parse(QProcess& p) {
    result_t r;
    p.waitForFinished(600000);
    QList<QByteArray> const v = p.readAllStandardOutput().trimmed().split(' ');
    if (p.exitCode() != 0 || v.size() != 3) return r;
    r = {v[0].toDouble(), v[1].toLong(), v[2].toLong(), true};
    return r;
}

result_t runChild(QString const& who, int port, QString const& file, int repeats) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QCoreApplication::applicationFilePath(),
        {QStringLiteral("--child"), who, QString::number(port), file, QString::number(repeats)});
    return parse(p);
}

result_t runSmtplib(int port, QString const& eml, int repeats) {
    QString const script = QStringLiteral(
        "import smtplib,sys,time\n"
        "port,eml,n=int(sys.argv[1]),sys.argv[2],int(sys.argv[3])\n"
        "msg=open(eml,'rb').read()\n"
        "def kb(f):\n"
        "  for l in open('/proc/self/status'):\n"
        "    if l.startswith(f): return int(l.split()[1])\n"
        "idle=kb('VmRSS:'); ts=[]\n"
        "for i in range(n):\n"
        "  t=time.perf_counter(); s=smtplib.SMTP('127.0.0.1',port,local_hostname='bench.example.org')\n"
        "  s.sendmail(sys.argv[4],[sys.argv[5]],msg); s.quit(); ts.append((time.perf_counter()-t)*1000)\n"
        "ts.sort(); print('%.3f %d %d'%(ts[len(ts)//2],idle,kb('VmHWM:')))\n");
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"), script, QString::number(port), eml, QString::number(repeats), kSender, kTo});
    return parse(p);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 6 && std::strcmp(argv[1], "--child") == 0)
        return child(QString::fromLatin1(argv[2]), atoi(argv[3]), QString::fromLocal8Bit(argv[4]), atoi(argv[5]));
    int const bigRepeats = argc > 1 ? std::max(3, atoi(argv[1])) : 7;
    QTemporaryDir tmp;
    std::printf("one HTML message, a fresh connection a send, sink on CPU %s; time: median of the sends; RSS in "
                "KiB: idle (input in memory), peak and peak above idle of one send, above idle after all the sends\n\n",
        qPrintable(sink_process_t::cpu()));
    std::printf("%-8s %9s | %-8s %9s %9s %9s %9s %9s | %11s %13s %15s\n", "html", "message", "client", "ms", "idle KiB",
        "peak KiB", "above", "above N", "time/ours", "above/ours", "ours above/msg");
    for (qsizetype size : {qsizetype(100 * 1024), qsizetype(5 * 1024 * 1024)}) {
        int const repeats = size > 1024 * 1024 ? bigRepeats : 41;
        QString const h = html(size);
        QString const htmlFile = tmp.filePath(QStringLiteral("body.html")), eml = tmp.filePath(QStringLiteral("m.eml"));
        {
            QFile f(htmlFile);
            if (!f.open(QIODevice::WriteOnly) || f.write(h.toUtf8()) < 0) return 1;
        }
        sink_process_t sinks[3] = {sink_process_t({}), sink_process_t({}), sink_process_t({})};
        if (!sinks[0].ok() || !sinks[1].ok() || !sinks[2].ok()) {
            std::fprintf(stderr, "the sink did not start\n");
            return 1;
        }
        // Each client twice: REPEATS sends for the time, one send for the
        // peak of one message (glibc's mmap threshold rises after a large
        // free, so later sends of the same size peak higher: both shown).
        result_t r[3], one[3];
        r[0] = runChild(QStringLiteral("ours"), sinks[0].port(), htmlFile, repeats);
        one[0] = runChild(QStringLiteral("ours"), sinks[0].port(), htmlFile, 1);
        QByteArray const composed = sinks[0].firstMessage();
        {
            QFile f(eml);
            if (!f.open(QIODevice::WriteOnly) || f.write(composed) != composed.size()) return 1;
        }
        r[1] = runChild(QStringLiteral("curl"), sinks[1].port(), eml, repeats);
        one[1] = runChild(QStringLiteral("curl"), sinks[1].port(), eml, 1);
        r[2] = runSmtplib(sinks[2].port(), eml, repeats);
        one[2] = runSmtplib(sinks[2].port(), eml, 1);
        const char* names[] = {"libsmtp", "libcurl", "smtplib"};
        for (int i = 0; i < 3; ++i) {
            long const above = one[i].peak - one[i].idle, aboveN = r[i].peak - r[i].idle;
            long const oursAbove = one[0].peak - one[0].idle;
            std::printf("%-8s %9lld | %-8s %9.2f %9ld %9ld %9ld %9ld | %11.2f %13.2f %15.2f%s\n",
                i == 0 ? (size > 1024 * 1024 ? "5 MB" : "100 KB") : "", i == 0 ? (long long)composed.size() : 0LL,
                names[i], r[i].ms, one[i].idle, one[i].peak, above, aboveN, r[i].ms / r[0].ms,
                above > 0 ? double(above) / double(std::max(1L, oursAbove)) : 0.0,
                i == 0 ? double(oursAbove) * 1024.0 / double(composed.size()) : 0.0,
                r[i].ok && one[i].ok ? "" : "  FAILED");
        }
        std::printf("%-8s html %lld octets of UTF-8; ours above idle over the HTML: %.2f\n", "",
            (long long)h.toUtf8().size(), double(one[0].peak - one[0].idle) * 1024.0 / double(h.toUtf8().size()));
        std::printf("\n");
    }
    std::printf("received: the sinks counted the messages (ours, libcurl, smtplib)\n");
    return 0;
}
