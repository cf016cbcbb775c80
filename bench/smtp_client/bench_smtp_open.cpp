// Benchmark of a cold connect: a new connection, the greeting, EHLO and,
// with TLS, STARTTLS, the TLS handshake with the certificate checked and
// EHLO again, then QUIT. Nothing is sent beyond that.
//
//   unshare --net sh -c 'ip link set lo up && taskset -c 2 build/bench/smtp_client/bench_smtp_open [opens]'
//
// (the client on one CPU, the fast sink on LIBSMTP_BENCH_SINK_CPU, another)
//
// opens: per row (default 200, at least 50; the first 10 are a warm-up).
// Two clients, against the same fast sink (bench/common/fast_sink_t.h) in
// the same run:
//   - ours: smtp_probe_t, libcurl running the greeting, EHLO and STARTTLS
//     on the connection it opened, the dialogue ours from then on;
//   - by hand: the least that speaking this part ourselves could cost: a
//     blocking socket, the same commands written and their replies read,
//     OpenSSL on that socket with one TLS context made once (the CA loaded
//     once, the peer and the host name checked, no session resumed).
// Per row: the median and p90 of one open, and ours/by hand.

#include "sink_process_t.h"
#include "smtp_probe_t.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kWarmUp = 10;

// The reply's last line ("250 x") read off the stream, by byte: the floor.
struct line_reader_t {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string buffer;
    bool readReply(int* code) {
        for (;;) {
            size_t lf;
            while ((lf = buffer.find('\n')) != std::string::npos) {
                std::string const line = buffer.substr(0, lf);
                buffer.erase(0, lf + 1);
                if (line.size() >= 3 && (line.size() == 3 || line[3] != '-')) {
                    *code = std::atoi(line.substr(0, 3).c_str());
                    return true;
                }
            }
            char chunk[4096];
            int const n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : int(::recv(fd, chunk, sizeof chunk, 0));
            if (n <= 0) return false;
            buffer.append(chunk, size_t(n));
        }
    }
    bool write(char const* text) {
        int const n = int(std::strlen(text));
        return (ssl ? SSL_write(ssl, text, n) : int(::send(fd, text, size_t(n), MSG_NOSIGNAL))) == n;
    }
    bool command(char const* text, int expected) {
        int code = 0;
        return write(text) && readReply(&code) && code == expected;
    }
};

bool byHand(int port, SSL_CTX* tls) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int const one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    line_reader_t r;
    r.fd = fd;
    int code = 0;
    ok = ok && r.readReply(&code) && code == 220 && r.command("EHLO client.example.org\r\n", 250);
    SSL* ssl = nullptr;
    if (ok && tls) {
        ok = r.command("STARTTLS\r\n", 220);
        ssl = SSL_new(tls);
        SSL_set_fd(ssl, fd);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
        ok = ok && SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
        r.ssl = ssl;
        r.buffer.clear();
        ok = ok && r.command("EHLO client.example.org\r\n", 250);
    }
    ok = ok && r.command("QUIT\r\n", 221);
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ::close(fd);
    return ok;
}

bool ours(int port, QString const& ca, bool tls) {
    smtp_probe_t::settings_t s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = port;
    s.connectionType = tls ? QStringLiteral("STARTTLS") : QStringLiteral("TCP");
    s.authMethod = QStringLiteral("NONE");
    s.caFile = ca;
    s.clientName = QStringLiteral("client.example.org");
    return smtp_probe_t::run(s).ok;
}

struct figures_t {
    double median = 0, p90 = 0;
};

template <class Open> figures_t measure(int n, Open&& open) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        QElapsedTimer t;
        t.start();
        if (!open()) {
            std::fprintf(stderr, "an open failed\n");
            return {};
        }
        if (i >= kWarmUp) ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int const n = argc > 1 ? std::max(kWarmUp + 40, atoi(argv[1])) : 200;
    QTemporaryDir tmp;
    QString const certDir = tmp.filePath(QStringLiteral("certs"));
    {
        // The loopback receiver makes the test CA and a certificate for 127.0.0.1.
        QProcess maker;
        maker.start(QStringLiteral(LIBSMTP_TEST_PYTHON),
            {QStringLiteral(LIBSMTP_TEST_DIR "/smtp_server.py"), QStringLiteral("--dir"),
                tmp.filePath(QStringLiteral("mail")), QStringLiteral("--tls"), QStringLiteral("starttls"),
                QStringLiteral("--cert-dir"), certDir});
        while (!maker.canReadLine() && maker.waitForReadyRead(30000)) {
        }
        maker.closeWriteChannel();
        if (!maker.waitForFinished(5000)) maker.kill();
    }
    QString const ca = certDir + QStringLiteral("/ca.pem");
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (SSL_CTX_load_verify_locations(ctx, ca.toLocal8Bit().constData(), nullptr) != 1) {
        std::fprintf(stderr, "cannot load %s\n", qPrintable(ca));
        return 1;
    }
    std::printf("ms per cold open, median [p90]        ours           by hand   ours/by hand\n");
    for (bool tls : {false, true}) {
        sink_process_t::options_t o;
        if (tls) o = {certDir + QStringLiteral("/server.pem"), certDir + QStringLiteral("/server.key"), false};
        sink_process_t sink(o);
        if (!sink.ok()) {
            std::fprintf(stderr, "the fast sink did not start\n");
            return 1;
        }
        figures_t const a = measure(n, [&] { return ours(sink.port(), ca, tls); });
        figures_t const b = measure(n, [&] { return byHand(sink.port(), tls ? ctx : nullptr); });
        std::printf("%-36s %6.3f [%6.3f]  %6.3f [%6.3f]   %6.2f\n", tls ? "STARTTLS, certificate checked" : "plain",
            a.median, a.p90, b.median, b.p90, b.median > 0 ? a.median / b.median : 0.0);
    }
    SSL_CTX_free(ctx);
    return 0;
}
