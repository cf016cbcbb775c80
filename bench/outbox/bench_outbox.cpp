// Outbox figures (not a test; run it by hand):
//
//   bench_outbox [FOLDER]     FOLDER holds the outbox file (default: a
//                             temporary folder under $TMPDIR or /tmp), so the
//                             commit is timed on that disk
//
// 1. The commit on the worker: one notification composed and committed to the
//    outbox file (synchronous=FULL), median and p99 of 300; the commit alone.
// 2. 1,000 queued notifications to the fast loopback sink
//    (bench/common/fast_sink_t.h: canned replies, in this process, so that
//    the sink costs next to nothing): without an outbox
//    (each tried once, as before) and with one (rate 0), the same messages,
//    the same run, alternating five times; the best and the median of each
//    and their ratios (the best is the steadier figure on a busy machine).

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
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace {

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

smtp_mail_t mail(int i) {
    smtp_mail_t m;
    m.subject = QStringLiteral("Alarm %1: boiler pressure low").arg(i);
    m.sender = {QStringLiteral("panel@example.org"), QStringLiteral("Panel")};
    m.ccn = {{QStringLiteral("ops@example.org"), QStringLiteral("Ops")}, {QStringLiteral("night@example.org"), {}}};
    QString html = QStringLiteral("<html><body>");
    for (int l = 0; l < 200; ++l)
        html += QStringLiteral("<p>Line %1 of the notification, with some text.</p>\n").arg(l);
    m.html = html + QStringLiteral("</body></html>");
    return m;
}

email_message_t message(int i) {
    smtp_mail_t const m = mail(i);
    email_message_t e;
    e.setSubject(m.subject);
    e.setSender(email_address_t(m.sender.address, m.sender.name));
    QList<email_address_t> ccn;
    for (auto const& r : m.ccn) ccn << email_address_t(r.address, r.name);
    e.setDestinationCCN(ccn);
    e.setBody(m.html);
    return e;
}

// Hands n notifications to a client queued, as the engine does; returns the
// milliseconds until the client's worker reported the last first attempt.
double burst(int port, QString const& outboxFile, int n) {
    std::atomic<int> done{0};
    int const observer = smtp_delivery_monitor_t::addObserver([&](bool, int, QString const&) { ++done; });
    smtp_client_t client(QStringLiteral("127.0.0.1"), port, QStringLiteral("TCP"), QStringLiteral("bench.example.org"));
    client.setAuthMethod(QStringLiteral("NONE"));
    if (!outboxFile.isEmpty()) client.setOutbox(outboxFile);
    std::vector<email_message_t> messages;
    for (int i = 0; i < n; ++i) messages.push_back(message(i));
    QElapsedTimer t;
    t.start();
    for (auto const& m : messages)
        QMetaObject::invokeMethod(&client, "connect_login_send", Qt::QueuedConnection, Q_ARG(email_message_t, m));
    while (done < n) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    double const ms = t.nsecsElapsed() / 1e6;
    smtp_delivery_monitor_t::removeObserver(observer);
    return ms;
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

    // --- 1. the commit on the worker
    {
        QString const file = QDir(folder).filePath(QStringLiteral("bench-commit.outbox"));
        QFile::remove(file);
        QFile::remove(file + QStringLiteral("-wal"));
        QFile::remove(file + QStringLiteral("-shm"));
        smtp_outbox_store_t store(file);
        QString err;
        if (!store.open(&err)) {
            std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(file), qPrintable(err));
            return 1;
        }
        std::vector<double> whole, commit;
        size_t bytes = 0;
        for (int i = 0; i < 300; ++i) {
            QElapsedTimer t;
            t.start();
            smtp_mail_t const m = mail(i);
            qint64 const now = QDateTime::currentMSecsSinceEpoch();
            QByteArray composed;
            mime_composer_t::composeMessage(m, m.sender.address, QDateTime::fromMSecsSinceEpoch(now),
                mime_composer_t::newMessageId(m.sender.address), &composed, &err);
            smtp_outbox_store_t::entry_t e;
            e.acceptedMs = now;
            e.subject = m.subject;
            e.sender = m.sender.address;
            e.messageId = "bench";
            e.message = composed;
            e.size = composed.size();
            e.state = smtp_entry_state_t::pending;
            e.nextMs = now;
            e.expiresMs = now + 86400000;
            e.retryFirstMs = 30000;
            e.retryMaxMs = 900000;
            for (auto const& r : m.ccn)
                e.recipients.push_back({r.address, smtp_recipient_state_t::pending, 0, QString()});
            QElapsedTimer c;
            c.start();
            if (store.accept(e, now, nullptr, &err) == 0) {
                std::fprintf(stderr, "commit failed: %s\n", qPrintable(err));
                return 1;
            }
            commit.push_back(c.nsecsElapsed() / 1000.0);
            whole.push_back(t.nsecsElapsed() / 1000.0);
            bytes = size_t(composed.size());
        }
        std::printf(
            "commit of one notification (%zu bytes composed, synchronous=FULL) in %s:\n", bytes, qPrintable(folder));
        std::printf(
            "  compose + commit: median %.0f us, p99 %.0f us\n", percentile(whole, 0.5), percentile(whole, 0.99));
        std::printf(
            "  commit alone:     median %.0f us, p99 %.0f us\n", percentile(commit, 0.5), percentile(commit, 0.99));
    }

    // --- 2. 1,000 queued notifications, without and with the outbox
    {
        fast_sink_t sink;
        smtp_outbox_t::setRate(0);
        int const n = 1000;
        std::vector<double> before, after;
        for (int round = 0; round < 5; ++round) {
            before.push_back(burst(sink.port(), QString(), n));
            QString const file = QDir(folder).filePath(QStringLiteral("bench-burst-%1.outbox").arg(round));
            after.push_back(burst(sink.port(), file, n));
            smtp_client_t::waitForPendingTransfers(60000);
            for (QString const& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
                QFile::remove(file + suffix);
        }
        double const b = percentile(before, 0.5), a = percentile(after, 0.5);
        double const bBest = *std::min_element(before.begin(), before.end());
        double const aBest = *std::min_element(after.begin(), after.end());
        std::printf("1,000 queued notifications to a loopback sink (%ld received), 5 rounds:\n", sink.messages());
        std::printf("  without an outbox: best %.0f ms, median %.0f ms (%.2f ms each)\n", bBest, b, b / n);
        std::printf("  with the outbox:   best %.0f ms, median %.0f ms (%.2f ms each)\n", aBest, a, a / n);
        std::printf("  with/without: best %.2f, median %.2f (goal <= 1.10)\n", aBest / bBest, a / b);
    }
    return 0;
}
