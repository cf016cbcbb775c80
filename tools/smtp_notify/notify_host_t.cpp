#include "notify_host_t.h"

#include "classlogs.h"
#include "database_t.h"
#include "ps_email_notify_t.h"
#include "smtp_client_t.h"
#include "smtp_delivery_monitor_t.h"
#include "smtp_t.h"

#include <QList>
#include <QMetaObject>
#include <QPair>

#include <cstdio>
#include <unistd.h>

using database::persistent::objects::ps_email_notify_t;
using database::persistent::objects::ps_smtp_notify_t;

namespace {

// Under the names the engine's signatures use.
void registerTypes() {
    static bool const done = [] {
        qRegisterMetaType<QList<ps_email_notify_t>>("QList<ps_email_notify_t>");
        qRegisterMetaType<ps_smtp_notify_t>("ps_smtp_notify_t");
        return true;
    }();
    (void)done;
}

// The engine's change chain is two queued hops deep (store notice, then
// reinit_smtp_client; sendEmails, then the client's connect_login_send).
const int settle_depth = 3;

} // namespace

notify_host_t::notify_host_t() {
    registerTypes();
    thread_.setObjectName(QStringLiteral("smtp-notify host"));
    // On the outbox's threads: noted, then matched on the main thread.
    accepts_ = smtp_delivery_monitor_t::addAcceptObserver([this](smtp_delivery_report_t const& r) {
        if (r.handOverNumber <= 0) return;
        {
            std::lock_guard<std::mutex> lock(eventsMutex_);
            acceptedEvents_.insert(r.handOverNumber, r.outboxId);
        }
        QMetaObject::invokeMethod(this, [this] { pump(); }, Qt::QueuedConnection);
    });
    reports_ = smtp_delivery_monitor_t::addReportObserver([this](smtp_delivery_report_t const& r) {
        if (!r.handOver || r.handOverNumber <= 0) return;
        {
            std::lock_guard<std::mutex> lock(eventsMutex_);
            finalEvents_.insert(r.handOverNumber,
                                outcome_t{r.ok, r.errorValue, r.errorMessage, r.outboxId, r.state, r.reason});
        }
        QMetaObject::invokeMethod(this, [this] { pump(); }, Qt::QueuedConnection);
    });
}

notify_host_t::~notify_host_t() {
    smtp_delivery_monitor_t::removeAcceptObserver(accepts_);
    smtp_delivery_monitor_t::removeReportObserver(reports_);
    if (context_) {
        QMetaObject::invokeMethod(
            context_,
            [this] {
                delete engine_;
                engine_ = nullptr;
                delete database_;
                database_ = nullptr;
                delete context_;
                context_ = nullptr;
            },
            Qt::BlockingQueuedConnection);
    }
    thread_.quit();
    thread_.wait();
    // Transfers still running belong to no request of ours any more, but
    // what was handed over is still delivered before the process ends
    // (unless the tool ends at once, exitNow()).
    smtp_client_t::waitForPendingTransfers(-1);
}

bool notify_host_t::settleWithin(int timeoutMs) { return smtp_client_t::waitForPendingTransfers(timeoutMs); }

void notify_host_t::exitNow(int status) {
    utility::logs::classlogs::getInstance()->flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

bool notify_host_t::start(QString const& databasePath, QString* error) {
    thread_.start();
    context_ = new QObject;
    context_->moveToThread(&thread_);
    bool opened = false;
    QString reason;
    QMetaObject::invokeMethod(
        context_,
        [&] {
            // Both are created here so that they live in the host thread:
            // the database's change timer and the engine's client run there.
            database_ = new database::database_t(databasePath);
            if (!database_->isOpen()) {
                reason = database_->lastError();
                delete database_;
                database_ = nullptr;
                return;
            }
            engine_ = new smtp_engine::smtp_t(database_);
            opened = true;
        },
        Qt::BlockingQueuedConnection);
    if (!opened && error) *error = reason;
    return opened;
}

void notify_host_t::settle(int depth, std::function<void()> fn) {
    QMetaObject::invokeMethod(
        context_,
        [this, depth, fn] {
            if (depth <= 0)
                fn();
            else
                settle(depth - 1, fn);
        },
        Qt::QueuedConnection);
}

void notify_host_t::send(QString const& subject, QString const& text, std::function<void(outcome_t)> done,
                         std::function<void(qint64)> committed) {
    request_t r;
    r.subject = subject;
    r.text = text;
    r.done = std::move(done);
    r.committed = std::move(committed);
    waiting_.append(std::move(r));
    ++uncommitted_;
    handOverNext();
}

void notify_host_t::handOverNext() {
    if (handingOver_ || waiting_.isEmpty() || !context_) return;
    handingOver_ = true;
    // Every request waiting now goes in one pass of the host thread: the
    // database re-read once, then each handed to the engine in order.
    QList<QPair<QString, QString>> batch;
    for (request_t const& r : waiting_) batch.append(qMakePair(r.subject, r.text));
    QMetaObject::invokeMethod(
        context_,
        [this, batch] {
            database_->checkExternalChanges();
            settle(settle_depth, [this, batch] {
                QList<ps_email_notify_t> recipients;
                auto const notify = database_->getPersistent()->getDbs()->getNotify();
                for (auto const* stored : notify->getEmails())
                    if (stored) recipients.append(ps_email_notify_t(stored->getAddress(), stored->getDescription()));
                if (!recipientsOverride_.isEmpty()) {
                    recipients.clear();
                    for (QString const& address : recipientsOverride_) recipients.append(ps_email_notify_t(address, QString()));
                }
                int const n = batch.size();
                if (recipients.isEmpty()) {
                    QMetaObject::invokeMethod(this, [this, n] { handedOver(n, -1, -1); }, Qt::QueuedConnection);
                    return;
                }
                qint64 const before = smtp_delivery_monitor_t::handOvers();
                for (auto const& r : batch)
                    QMetaObject::invokeMethod(engine_, "sendEmails", Qt::QueuedConnection,
                                              Q_ARG(QList<ps_email_notify_t>, recipients), Q_ARG(QString, r.first),
                                              Q_ARG(QString, r.second));
                // Once the client has taken the messages (or not), their
                // numbers tell which of the outbox's reports are whose.
                settle(settle_depth, [this, before, n] {
                    qint64 const after = smtp_delivery_monitor_t::handOvers();
                    QMetaObject::invokeMethod(this, [this, n, before, after] { handedOver(n, before, after); },
                                              Qt::QueuedConnection);
                });
            });
        },
        Qt::QueuedConnection);
}

void notify_host_t::handedOver(int n, qint64 before, qint64 after) {
    handingOver_ = false;
    for (int k = 0; k < n && !waiting_.isEmpty(); ++k) {
        request_t r = waiting_.takeFirst();
        if (before < 0) {
            finishRequest(r, outcome_t{false, -1, QStringLiteral("no recipients stored"), 0, QString(), QString()});
        } else if (before + k >= after) {
            finishRequest(r, outcome_t{false, -1, QStringLiteral("the message was not handed to the SMTP client"),
                                       0, QString(), QString()});
        } else {
            // One engine, handing over in order: the numbers after before are ours.
            r.number = before + k + 1;
            handed_.insert(r.number, std::move(r));
        }
    }
    pump();
    handOverNext();
}

void notify_host_t::finishRequest(request_t& r, outcome_t const& o) {
    if (!r.committedSent) --uncommitted_;
    r.committedSent = true;
    auto done = std::move(r.done);
    if (done) done(o);
}

void notify_host_t::pump() {
    for (auto it = handed_.begin(); it != handed_.end();) {
        request_t& r = it.value();
        qint64 id = 0;
        bool accepted = false, over = false;
        outcome_t o;
        {
            std::lock_guard<std::mutex> lock(eventsMutex_);
            if (acceptedEvents_.contains(r.number)) {
                accepted = true;
                id = acceptedEvents_.take(r.number);
            }
            if (finalEvents_.contains(r.number)) {
                over = true;
                o = finalEvents_.take(r.number);
            }
        }
        if (accepted && !r.committedSent) {
            r.committedSent = true;
            --uncommitted_;
            if (r.committed) r.committed(id);
        }
        if (over) {
            request_t done = std::move(r);
            it = handed_.erase(it);
            finishRequest(done, o);
            continue;
        }
        ++it;
    }
}

void notify_host_t::test(ps_smtp_notify_t const& settings, std::function<void(int, QString const&)> done) {
    auto* connection = new QMetaObject::Connection;
    auto errorText = std::make_shared<QString>();
    auto textMutex = std::make_shared<std::mutex>();
    auto* logs = utility::logs::classlogs::getInstance();
    int const observer = logs->addObserver([errorText, textMutex](utility::logs::record_t const& r) {
        // The failure, or the warning of a test e-mail sent to some recipients only.
        if (r.function == QLatin1String("test_email") &&
            (r.level <= 2 || r.message.contains(QLatin1String("] SMTP test warning:")))) {
            std::lock_guard<std::mutex> lock(*textMutex);
            *errorText = r.message;
        }
    });
    *connection = connect(
        engine_, &smtp_engine::smtp_t::onSMTPNotification, this,
        [connection, done, errorText, textMutex, observer](QString const&, int code, QStringList const&) {
            QObject::disconnect(*connection);
            delete connection;
            utility::logs::classlogs::getInstance()->removeObserver(observer);
            QString text;
            {
                std::lock_guard<std::mutex> lock(*textMutex);
                text = *errorText;
            }
            done(code, text);
        },
        Qt::QueuedConnection);
    QMetaObject::invokeMethod(engine_, "test_email", Qt::QueuedConnection, Q_ARG(ps_smtp_notify_t, settings));
}
