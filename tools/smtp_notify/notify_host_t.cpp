#include "notify_host_t.h"

#include "classlogs.h"
#include "database_t.h"
#include "ps_email_notify_t.h"
#include "smtp_client_t.h"
#include "ps_notifier_t.h"
#include "smtp_submission_t.h"
#include "smtp_t.h"

#include <QList>
#include <QMetaObject>
#include <QPair>

#include <cstdio>
#include <unistd.h>

using database::persistent::ps_notifier_t;
using database::persistent::objects::ps_email_notify_t;
using database::persistent::objects::ps_smtp_notify_t;

namespace {

// Under the names the engine's signatures use.
void registerTypes() {
    // A queued call stores copies of its arguments, for which Qt must know the types by name. The
    // static local makes the registration run once per process.
    static bool const done = [] {
        qRegisterMetaType<QList<ps_email_notify_t>>("QList<ps_email_notify_t>");
        qRegisterMetaType<ps_smtp_notify_t>("ps_smtp_notify_t");
        return true;
    }();
    (void)done;
}

// The words the tool has always shown for a test's outcome: the engine's
// level 2 error line, and for a test e-mail some recipients refused the same
// form as a warning (from the report: the engine logs no such line).
QString testLine(smtp_delivery_report_t const& r) {
    if (!r.ok) return QStringLiteral("[SMTP engine ] SMTP test error:  [%1]%2").arg(r.errorValue).arg(r.errorMessage);
    if (r.errorValue != smtp_client_t::NoError)
        return QStringLiteral("[SMTP engine ] SMTP test warning:  [%1]%2").arg(r.errorValue).arg(r.errorMessage);
    return QString();
}

// A report's entry state (none when the notification was not kept); a text
// this version does not know counts as failed.
std::optional<smtp_entry_state_t> stateOf(QString const& text) {
    if (text.isEmpty()) return std::nullopt;
    smtp_entry_state_t state = smtp_entry_state_t::failed;
    smtp_outbox_state_t::parse(text, &state);
    return state;
}

}  // namespace

notify_host_t::notify_host_t() {
    registerTypes();
    thread_.setObjectName(QStringLiteral("smtp-notify host"));
}

notify_host_t::~notify_host_t() {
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
    // Requests still open are left to their handles, which finish without
    // us (their signals are disconnected from this host by now). This is the
    // exit, not a wait for requests: with the engine and its client gone,
    // what was handed over is still delivered (the tool bounds that with
    // settleWithin() and exitNow() first), and the worker threads leaving
    // are joined, so none is still unwinding when the process ends.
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
    // The thread must run before the blocking call below, which would otherwise wait forever. For
    // the same reason start() must not be called from the host thread itself.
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

void notify_host_t::send(QString const& subject, QString const& text, std::function<void(outcome_t)> done,
    std::function<void(qint64)> committed) {
    request_t r;
    r.subject = subject;
    r.text = text;
    r.done = std::move(done);
    r.committed = std::move(committed);
    // Lives in the main thread: its signals come here, queued from the
    // threads that do the work.
    r.handle = smtp_submission_t::create();
    smtp_submission_t* const h = r.handle.get();
    connect(h, &smtp_submission_t::committed, this, [this, h](qint64 id) { onCommitted(h, id); });
    connect(h, &smtp_submission_t::finished, this, [this, h](smtp_delivery_report_t const& report) {
        onFinished(h, outcome_t{report.ok, report.errorValue, report.errorMessage, report.outboxId,
                          stateOf(report.state), report.reason});
    });
    waiting_.append(std::move(r));
    ++uncommitted_;
    handOverNext();
}

void notify_host_t::handOverNext() {
    if (handingOver_ || waiting_.isEmpty() || !context_) return;
    handingOver_ = true;
    // Every request waiting now goes in one pass of the host thread: the
    // database re-read once, then each handed to the engine in order.
    QList<request_t> batch;
    for (request_t const& r : waiting_) {
        request_t copy;
        copy.subject = r.subject;
        copy.text = r.text;
        copy.handle = r.handle;
        batch.append(copy);
    }
    for (request_t& r : waiting_) handed_.emplace(r.handle.get(), std::move(r));
    waiting_.clear();
    QMetaObject::invokeMethod(
        context_,
        [this, batch] {
            auto const refused = handOver(batch);
            QMetaObject::invokeMethod(
                this,
                [this, refused] {
                    handingOver_ = false;
                    for (auto const& n : refused)
                        onFinished(n.first, outcome_t{false, -1, n.second, 0, std::nullopt, QString()});
                    handOverNext();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

QList<QPair<smtp_submission_t*, QString>> notify_host_t::handOver(QList<request_t> const& batch) {
    QList<QPair<smtp_submission_t*, QString>> refused;
    // Settings or recipients another process changed: the engine rebuilds
    // its client now, in step, rather than after the notices it queued.
    bool changed = false;
    auto* const notifier = database_->getPersistent()->getNotifier();
    auto const seen = [&changed] { changed = true; };
    QMetaObject::Connection const a =
        connect(notifier, &ps_notifier_t::onPersistentChangeDatabase, context_, seen, Qt::DirectConnection);
    QMetaObject::Connection const b =
        connect(notifier, &ps_notifier_t::onPersistentChangeNotifySMTP, context_, seen, Qt::DirectConnection);
    database_->checkExternalChanges();
    disconnect(a);
    disconnect(b);
    if (changed) QMetaObject::invokeMethod(engine_, "init_smtp", Qt::DirectConnection);

    QList<ps_email_notify_t> recipients;
    auto const notify = database_->getPersistent()->getDbs()->getNotify();
    for (auto const* stored : notify->getEmails())
        if (stored) recipients.append(ps_email_notify_t(stored->getAddress(), stored->getDescription()));
    if (!recipientsOverride_.isEmpty()) {
        recipients.clear();
        for (QString const& address : recipientsOverride_) recipients.append(ps_email_notify_t(address, QString()));
    }
    // Each handle is expected on this thread for the one message sendEmails
    // hands (queued, on this thread) to the client; a call that handed none
    // takes its handle back.
    int handed = 0;
    QMetaObject::Connection const c = connect(
        engine_, &smtp_engine::smtp_t::connect_login_send, context_, [&handed] { ++handed; }, Qt::DirectConnection);
    for (request_t const& r : batch) {
        if (recipients.isEmpty()) {
            refused.append(qMakePair(r.handle.get(), QStringLiteral("no recipients stored")));
            continue;
        }
        int const before = handed;
        smtp_submission_t::expect(r.handle);
        QMetaObject::invokeMethod(engine_, "sendEmails", Qt::DirectConnection,
            Q_ARG(QList<ps_email_notify_t>, recipients), Q_ARG(QString, r.subject), Q_ARG(QString, r.text));
        if (handed == before && smtp_submission_t::withdraw(r.handle.get()))
            refused.append(qMakePair(r.handle.get(), QStringLiteral("the message was not handed to the SMTP client")));
    }
    disconnect(c);
    return refused;
}

void notify_host_t::onCommitted(smtp_submission_t* handle, qint64 outboxId) {
    auto it = handed_.find(handle);
    if (it == handed_.end()) return;
    request_t& r = it->second;
    if (r.committedSent) return;
    r.committedSent = true;
    --uncommitted_;
    if (r.committed) r.committed(outboxId);
}

void notify_host_t::onFinished(smtp_submission_t* handle, outcome_t const& o) {
    auto it = handed_.find(handle);
    if (it == handed_.end()) return;
    request_t r = std::move(it->second);
    handed_.erase(it);
    finishRequest(r, o);
}

void notify_host_t::finishRequest(request_t& r, outcome_t const& o) {
    if (!r.committedSent) --uncommitted_;
    r.committedSent = true;
    auto done = std::move(r.done);
    if (done) done(o);
}

void notify_host_t::test(ps_smtp_notify_t const& settings, std::function<void(int, QString const&)> done) {
    testing_ = smtp_submission_t::create();
    testDone_ = std::move(done);
    connect(testing_.get(), &smtp_submission_t::finished, this, &notify_host_t::endTest);
    auto const handle = testing_;
    QMetaObject::invokeMethod(
        context_, [this, handle, settings] { runTest(handle, settings); }, Qt::QueuedConnection);
}

void notify_host_t::runTest(std::shared_ptr<smtp_submission_t> const& handle, ps_smtp_notify_t const& settings) {
    // Notifications whose messages are still on their way to the client
    // take their handles first (their calls are queued before this one).
    if (smtp_submission_t::expected() > 0) {
        QMetaObject::invokeMethod(
            context_, [this, handle, settings] { runTest(handle, settings); }, Qt::QueuedConnection);
        return;
    }
    // test_email blocks this thread for its send or login test, which
    // reports to the handle.
    smtp_submission_t::expect(handle);
    QMetaObject::invokeMethod(engine_, "test_email", Qt::DirectConnection, Q_ARG(ps_smtp_notify_t, settings));
    if (smtp_submission_t::withdraw(handle.get())) {
        smtp_delivery_report_t r;
        r.errorValue = smtp_client_t::InternalError;
        r.errorMessage = QStringLiteral("the SMTP test did not run");
        QMetaObject::invokeMethod(
            this, [this, r] { endTest(r); }, Qt::QueuedConnection);
    }
}

void notify_host_t::endTest(smtp_delivery_report_t const& report) {
    testing_.reset();
    auto done = std::move(testDone_);
    testDone_ = nullptr;
    if (done) done(report.errorValue, testLine(report));
}
