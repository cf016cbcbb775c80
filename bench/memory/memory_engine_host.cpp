// What a host holds for bench_memory: the logger (standard output off, as
// smtp-notify sets it), the database and the engine created in a host
// thread with an event loop. Prints "ready" on standard error; then for each
// line "burst N" on standard input hands N notifications to the engine's
// sendEmails at once (queued, as a host does) and prints "done N" once the
// client has finished every transfer. Ends at end of input. The engine keeps
// its outbox beside the database as in a host; the send rate is off, since
// at a provider's 20 a minute a burst of 1,000 would take 50 minutes.
//
// memory_engine_host DATABASE
#include "classlogs.h"
#include "database_t.h"
#include "ps_email_notify_t.h"
#include "smtp_client_t.h"
#include "smtp_outbox_t.h"
#include "smtp_t.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>

#include <cstdio>
#include <functional>
#include <thread>
#include <unistd.h>

using database::persistent::objects::ps_email_notify_t;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) return 2;
    qRegisterMetaType<QList<ps_email_notify_t>>("QList<ps_email_notify_t>");
    utility::logs::log_config_t quiet;
    quiet.stdoutEnabled = false;
    utility::logs::classlogs::getInstance()->configure(quiet);
    smtp_outbox_t::setRate(0);

    QThread host;
    host.start();
    QObject context;
    context.moveToThread(&host);
    database::database_t* db = nullptr;
    smtp_engine::smtp_t* engine = nullptr;
    QString const path = QString::fromLocal8Bit(argv[1]);
    QMetaObject::invokeMethod(
        &context,
        [&] {
            db = new database::database_t(path);
            if (db->isOpen()) engine = new smtp_engine::smtp_t(db);
        },
        Qt::BlockingQueuedConnection);
    if (!engine) return 1;
    std::fprintf(stderr, "ready\n");

    QList<ps_email_notify_t> const recipients{
        ps_email_notify_t(QStringLiteral("ops@example.org"), QStringLiteral("Ops"))};
    QByteArray input;
    std::thread waiter;  // used on the host thread only
    std::function<void(int, int)> settle = [&](int depth, int count) {
        if (depth > 0) {
            QMetaObject::invokeMethod(
                &context, [&settle, depth, count] { settle(depth - 1, count); }, Qt::QueuedConnection);
            return;
        }
        if (waiter.joinable()) waiter.join();
        waiter = std::thread([count] {
            smtp_client_t::waitForPendingTransfers(-1);
            std::fprintf(stderr, "done %d\n", count);
        });
    };
    QSocketNotifier in(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&in, &QSocketNotifier::activated, [&] {
        char chunk[256];
        ssize_t const n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            in.setEnabled(false);
            app.quit();
            return;
        }
        input.append(chunk, int(n));
        int nl;
        while ((nl = input.indexOf('\n')) >= 0) {
            QByteArray const line = input.left(nl).trimmed();
            input.remove(0, nl + 1);
            if (!line.startsWith("burst ")) continue;
            int const count = line.mid(6).toInt();
            for (int i = 0; i < count; ++i)
                QMetaObject::invokeMethod(engine, "sendEmails", Qt::QueuedConnection,
                    Q_ARG(QList<ps_email_notify_t>, recipients), Q_ARG(QString, QStringLiteral("Door %1").arg(i)),
                    Q_ARG(QString, QStringLiteral("<p>Front door open</p>")));
            // Once the engine has handed all of them to its client (sendEmails,
            // then the client's queued connect_login_send), wait off the loops.
            QMetaObject::invokeMethod(
                &context, [&settle, count] { settle(3, count); }, Qt::QueuedConnection);
        }
    });
    int const status = app.exec();
    QMetaObject::invokeMethod(
        &context,
        [&] {
            if (waiter.joinable()) waiter.join();
            delete engine;
            delete db;
        },
        Qt::BlockingQueuedConnection);
    host.quit();
    host.wait();
    smtp_client_t::waitForPendingTransfers(-1);
    return status;
}
