#include "notify_host_t.h"

#include "classlogs.h"
#include "database_t.h"
#include "ps_email_notify_t.h"
#include "smtp_client_t.h"
#include "smtp_delivery_monitor_t.h"
#include "smtp_t.h"

#include <QList>
#include <QMetaObject>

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
    monitor_ = smtp_delivery_monitor_t::addObserver([this](bool ok, int value, QString const& message) {
        std::lock_guard<std::mutex> lock(outcomesMutex_);
        outcomes_.append(outcome_t{ok, value, message, 0, QString(), QString()});
    });
    reports_ = smtp_delivery_monitor_t::addReportObserver([this](smtp_delivery_report_t const& r) {
        if (!r.handOver || r.outboxId == 0) return;
        std::lock_guard<std::mutex> lock(outcomesMutex_);
        kept_.append(outcome_t{r.ok, r.errorValue, r.errorMessage, r.outboxId, r.state, r.reason});
    });
}

notify_host_t::~notify_host_t() {
    if (waiter_.joinable()) waiter_.join();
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
    // what was handed over is still delivered before the process ends.
    smtp_client_t::waitForPendingTransfers(-1);
    smtp_delivery_monitor_t::removeObserver(monitor_);
    smtp_delivery_monitor_t::removeReportObserver(reports_);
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

void notify_host_t::send(QString const& subject, QString const& text, std::function<void(outcome_t)> done) {
    sendDone_ = std::move(done);
    {
        std::lock_guard<std::mutex> lock(outcomesMutex_);
        outcomes_.clear();
        kept_.clear();
    }
    QMetaObject::invokeMethod(
        context_,
        [this, subject, text] {
            database_->checkExternalChanges();
            settle(settle_depth, [this, subject, text] {
                QList<ps_email_notify_t> recipients;
                auto const notify = database_->getPersistent()->getDbs()->getNotify();
                for (auto const* stored : notify->getEmails())
                    if (stored) recipients.append(ps_email_notify_t(stored->getAddress(), stored->getDescription()));
                if (!recipientsOverride_.isEmpty()) {
                    recipients.clear();
                    for (QString const& address : recipientsOverride_) recipients.append(ps_email_notify_t(address, QString()));
                }
                if (recipients.isEmpty()) {
                    QMetaObject::invokeMethod(
                        this,
                        [this] {
                            auto done = std::move(sendDone_);
                            done(outcome_t{false, -1, QStringLiteral("no recipients stored"), 0, QString(), QString()});
                        },
                        Qt::QueuedConnection);
                    return;
                }
                QMetaObject::invokeMethod(engine_, "sendEmails", Qt::QueuedConnection,
                                          Q_ARG(QList<ps_email_notify_t>, recipients), Q_ARG(QString, subject),
                                          Q_ARG(QString, text));
                // Once the client has taken the message, wait for its worker
                // off every event loop, then report on the main thread.
                settle(settle_depth, [this] {
                    QMetaObject::invokeMethod(
                        this,
                        [this] {
                            waiter_ = std::thread([this] {
                                smtp_client_t::waitForPendingTransfers(-1);
                                QMetaObject::invokeMethod(this, [this] { finishSend(); }, Qt::QueuedConnection);
                            });
                        },
                        Qt::QueuedConnection);
                });
            });
        },
        Qt::QueuedConnection);
}

void notify_host_t::finishSend() {
    if (waiter_.joinable()) waiter_.join();
    QList<outcome_t> outcomes, kept;
    {
        std::lock_guard<std::mutex> lock(outcomesMutex_);
        outcomes.swap(outcomes_);
        kept.swap(kept_);
    }
    outcome_t result;
    if (outcomes.isEmpty()) {
        result.message = QStringLiteral("the message was not handed to the SMTP client");
    } else {
        result = outcomes.first();
        for (outcome_t const& o : outcomes)
            if (!o.ok) {
                result = o;
                break;
            }
    }
    // Kept by the outbox: its first attempt (one notification per send).
    if (!kept.isEmpty()) result = kept.first();
    auto done = std::move(sendDone_);
    done(result);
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
