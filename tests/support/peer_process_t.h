#pragma once
// A test peer run as a child process (a Python script under tests/). The
// peers announce their port with one first line "PORT n" on standard output
// and end at the end of their standard input; the configuration server ends
// on SIGTERM instead. The peer is stopped when this object is destroyed.
// Header-only; needs LIBSMTP_TEST_PYTHON from the test build.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdio>

class peer_process_t {
public:
    // How stop() asks the peer to end before it is killed.
    enum class ending { end_of_input, terminate };

    explicit peer_process_t(ending how = ending::end_of_input) : ending_(how) {}
    peer_process_t(peer_process_t const&) = delete;
    peer_process_t& operator=(peer_process_t const&) = delete;
    ~peer_process_t() { stop(); }

    // Starts `program` (the test build's python3 by default) with args;
    // false when it did not start within 10 s.
    bool start(QStringList const& args, QProcess::ProcessChannelMode mode = QProcess::ForwardedErrorChannel,
        QString const& program = QStringLiteral(LIBSMTP_TEST_PYTHON)) {
        process_.setProcessChannelMode(mode);
        process_.start(program, args);
        return process_.waitForStarted(10000);
    }

    // The port of the peer's first line "PORT n"; 0 when the first line is
    // something else, or the peer ended or said nothing within timeoutMs.
    int waitForPort(int timeoutMs = 15000) {
        QElapsedTimer timer;
        timer.start();
        QByteArray out;
        while (timer.elapsed() < timeoutMs) {
            process_.waitForReadyRead(200);
            out += process_.readAllStandardOutput();
            int const nl = out.indexOf('\n');
            if (nl >= 0) {
                int const port = out.startsWith("PORT ") ? out.mid(5, nl - 5).trimmed().toInt() : 0;
                return port > 0 ? port : 0;
            }
            if (process_.state() == QProcess::NotRunning) return 0;
        }
        return 0;
    }

    // Asks the peer to end (see ending) and kills it when it has not ended
    // within 5 s.
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        if (ending_ == ending::terminate)
            process_.terminate();
        else
            process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    bool running() const { return process_.state() != QProcess::NotRunning; }

    // A record file the peers append to: one JSON object a line, in order;
    // empty when there is no file yet.
    static QList<QJsonObject> jsonLines(QString const& path) {
        QList<QJsonObject> out;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return out;
        for (QByteArray const& line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty()) out << QJsonDocument::fromJson(line).object();
        return out;
    }

    // Replaces a file a peer reads on every request in one step (written
    // beside it, then renamed over it), so the peer never reads half of it.
    static void replaceFile(QString const& path, QByteArray const& bytes) {
        QString const tmp = path + QStringLiteral(".tmp");
        QFile f(tmp);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
        f.close();
        std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData());
    }

private:
    QProcess process_;
    ending ending_;
};
