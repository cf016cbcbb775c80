#pragma once
// The fast sink in a process of its own (fast_sink_main.cpp), pinned with
// taskset to the CPU in LIBSMTP_BENCH_SINK_CPU (default: the last CPU), so
// that the receiver takes no CPU from the client measured. Header only: a
// benchmark links Qt Core and defines BENCH_FAST_SINK_PROCESS, the path of
// the sink's program.

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <cstdlib>

class sink_process_t {
public:
    struct options_t {
        QString cert, key;  // empty: plain, no STARTTLS
        bool replyPerWrite = false;
    };

    static QString cpu() {
        char const* c = std::getenv("LIBSMTP_BENCH_SINK_CPU");
        return c && *c ? QString::fromLatin1(c) : QString::number(QThread::idealThreadCount() - 1);
    }

    explicit sink_process_t(options_t const& o) {
        QStringList args{QStringLiteral("-c"), cpu(), QStringLiteral(BENCH_FAST_SINK_PROCESS)};
        if (!o.cert.isEmpty()) args << QStringLiteral("--tls") << o.cert << o.key;
        if (o.replyPerWrite) args << QStringLiteral("--reply-per-write");
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_.start(QStringLiteral("taskset"), args);
        if (!proc_.waitForStarted(10000)) return;
        QByteArray const line = readLine();
        if (line.startsWith("PORT ")) port_ = line.mid(5).toInt();
    }
    ~sink_process_t() {
        proc_.closeWriteChannel();
        if (!proc_.waitForFinished(5000)) proc_.kill();
        proc_.waitForFinished(2000);
    }
    sink_process_t(sink_process_t const&) = delete;
    sink_process_t& operator=(sink_process_t const&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    long messages() {
        proc_.write("count\n");
        return readLine().toLong();
    }
    QByteArray firstMessage() {
        proc_.write("first\n");
        int const size = readLine().toInt();
        QByteArray out;
        while (out.size() < size && (proc_.bytesAvailable() > 0 || proc_.waitForReadyRead(30000)))
            out += proc_.read(size - out.size());
        return out;
    }

private:
    QByteArray readLine() {
        while (!proc_.canReadLine() && proc_.waitForReadyRead(30000)) {
        }
        return proc_.readLine().trimmed();
    }

    QProcess proc_;
    int port_ = 0;
};
