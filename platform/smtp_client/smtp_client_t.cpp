/*
 * Gives Qt callers one object for SMTP settings, blocking sends and background submissions. A
 * blocking call runs a transfer on the calling thread and records its outcome directly. A
 * submission goes to the outbox if one is set, else to a worker made on first use, and its outcome
 * comes back through the inbox to the client's thread. Both ways write the same last error, so the
 * error getters describe whichever finished latest.
 */
#include "smtp_client_t.h"

#include "mime_composer_t.h"

#include "smtp_host_name_t.h"
#include "smtp_mail_t.h"
#include "smtp_outbox_t.h"
#include "smtp_outbox_worker_t.h"
#include "smtp_pool_t.h"
#include "smtp_reports_t.h"
#include "smtp_runtime_core_t.h"
#include "smtp_runtime_t.h"
#include "smtp_setting_text_t.h"
#include "smtp_settings_t.h"
#include "smtp_submission_t.h"
#include "smtp_transfer_t.h"
#include "thread_inbox_t.h"
#include "smtp_worker_t.h"

#include "classlogs.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QMetaObject>

#include <functional>
#include <utility>

namespace {
// Registers the enum by name, so that signals carrying it can cross threads through queued
// connections.
const int smtp_error_type = qRegisterMetaType<smtp_client_t::SmtpError>("smtp_client_t::SmtpError");
}  // namespace

struct smtp_client_t::impl_t {
    smtp_settings_t settings;
    int errorValue = NoError;
    QString errorMessage;
    std::shared_ptr<smtp_worker_t> worker;
    std::shared_ptr<smtp_outbox_worker_t> outbox;
    int outboxClient = 0;
    bool queuedCall = false;  // a queued call to this client is being delivered
    // A child of the client: the reports of its worker and outbox threads
    // arrive through it (reporterFor), and go with the client.
    thread_inbox_t* inbox = nullptr;
    // Keeps the idle connection of these settings wanted (smtp_pool_t).
    smtp_pool_t::hold_t hold;
    // Must run after the settings are changed, since the key is computed from them. The new hold
    // is made before the assignment lets go of the old one.
    void changed() { hold = smtp_runtime_core_t::of(settings).pool().hold(smtp_pool_t::keyOf(settings)); }
    // What the worker and outbox threads report back: recorded as the last
    // outcome and signalled on the client's own thread.
    static std::function<void(smtp_outcome_t const&)> reporterFor(smtp_client_t* client);
    // Sets one of the settings the pool's key is made of.
    template <typename T, typename V> void setKeyed(T& field, V&& value) {
        field = std::forward<V>(value);
        changed();
    }
};

// The returned function may run on another thread, so it touches only the captured inbox pointer;
// the client itself is used inside the posted closure. The outcome is captured by value because
// the reference ends with the call.
std::function<void(smtp_outcome_t const&)> smtp_client_t::impl_t::reporterFor(smtp_client_t* client) {
    thread_inbox_t* inbox = client->d->inbox;
    return [client, inbox](smtp_outcome_t const& o) {
        inbox->post([client, o] {
            client->d->errorValue = o.value;
            client->d->errorMessage = o.message;
            emit client->delivered(o.ok, o.value, o.message);
            // A value can be set although ok is true: when some recipients were refused but the
            // message was accepted, delivered(true, ...) is followed by smtpError.
            if (o.value != NoError) emit client->smtpError(static_cast<SmtpError>(o.value));
        });
    };
}

smtp_client_t::smtp_client_t(
    QString const& host, int port, QString connectionType, QString const& clientName, QObject* parent)
    : QObject(parent), d(std::make_shared<impl_t>()) {
    d->settings.host = host;
    d->settings.port = port;
    // Nothing is reported for an invalid type here; checkSettings refuses it with InvalidSettings
    // when a transfer starts.
    smtp_setting_text_t::setConnectionType(d->settings, connectionType);
    d->settings.clientName = clientName;
    d->inbox = new thread_inbox_t(this);
    // Comes last, when the settings that make up the key are filled in.
    d->changed();
}

// The reporters are cut while the inbox still exists: as a child object it is deleted only later,
// by the QObject destructor.
smtp_client_t::~smtp_client_t() {
    // Does not wait for the worker: it finishes its queue on its own and
    // from now on only logs.
    if (d->worker) d->worker->setReporter(nullptr);
    if (d->outbox) d->outbox->detach(d->outboxClient);
}

void smtp_client_t::setCA(QString const& path) { d->setKeyed(d->settings.caFile, path); }
void smtp_client_t::setHost(QString const& host) { d->setKeyed(d->settings.host, host); }
void smtp_client_t::setPort(int port) { d->setKeyed(d->settings.port, port); }
void smtp_client_t::setUser(QString const& user) { d->setKeyed(d->settings.user, user); }
void smtp_client_t::setPassword(QString const& password) { d->setKeyed(d->settings.password, password); }
void smtp_client_t::setConnectionType(QString connectionType) {
    smtp_setting_text_t::setConnectionType(d->settings, connectionType);
    d->changed();
}
void smtp_client_t::setAuthMethod(QString authMethod) {
    smtp_setting_text_t::setAuthMethod(d->settings, authMethod);
    d->changed();
}
// Set without changed(), so the hold on the pooled connection stays as it is.
void smtp_client_t::setSender(QString const& address) { d->settings.sender = address; }
void smtp_client_t::setTokenSource(std::shared_ptr<smtp_token_source_t> source) {
    d->setKeyed(d->settings.tokenSource, std::move(source));
}

smtp_token_source_t::~smtp_token_source_t() = default;
QByteArray smtp_token_source_t::loginIdentity() { return QByteArray(); }

// Zero or a negative number leaves that limit unchanged: (0, 30, 0) sets only the reply limit.
void smtp_client_t::setTimeouts(int connectSeconds, int replySeconds, int totalSeconds) {
    if (connectSeconds > 0) d->settings.connectSeconds = connectSeconds;
    if (replySeconds > 0) d->settings.replySeconds = replySeconds;
    if (totalSeconds > 0) d->settings.totalSeconds = totalSeconds;
}

bool smtp_client_t::waitForPendingTransfers(int timeoutMs) {
    return smtp_runtime_t::instance().waitForPendingTransfers(timeoutMs);
}

// The runtime is stored first, because both changed() and setOutbox read it from the settings.
// outboxFile() returns a copy of the path, which therefore survives the reset of d->outbox inside
// setOutbox.
void smtp_client_t::setRuntime(smtp_runtime_t& runtime) {
    d->settings.runtime = runtime.core();
    d->changed();
    // The outbox of the file in the new runtime.
    if (d->outbox) setOutbox(outboxFile());
}

// Detaches from the present outbox before attaching to the new one, even for the same path. An
// empty path only detaches, and later submissions go to the worker.
void smtp_client_t::setOutbox(QString const& path) {
    if (d->outbox) {
        d->outbox->detach(d->outboxClient);
        d->outbox.reset();
        d->outboxClient = 0;
    }
    if (path.isEmpty()) return;
    d->outbox = smtp_outbox_worker_t::forFile(path, d->settings.runtime);
    d->outboxClient = d->outbox->attach(d->settings, impl_t::reporterFor(this));
}

void smtp_client_t::setIdleSeconds(int seconds) { d->settings.idleSeconds = seconds < 0 ? 0 : seconds; }

QString smtp_client_t::outboxFile() const { return d->outbox ? d->outbox->outbox()->path() : QString(); }

bool smtp_client_t::isValidAddress(QString const& address) { return mime_composer_t::isAddrSpec(address); }
bool smtp_client_t::isValidHostName(QString const& host) { return smtp_host_name_t::isValid(host); }

int smtp_client_t::getErrorValue() const { return d->errorValue; }
QString const& smtp_client_t::getErrorMessage() const { return d->errorMessage; }

// Blocks until the login test is over. The outcome overwrites the last error even on success, so
// an earlier failure does not linger.
bool smtp_client_t::test() {
    std::shared_ptr<smtp_submission_t> const handle = smtp_reports_t::handleFor(false);
    smtp_outcome_t const o = smtp_transfer_t(d->settings).test();
    smtp_reports_t::finishedNow(handle.get(), o);
    d->errorValue = o.value;
    d->errorMessage = o.message;
    if (o.value != NoError) emit smtpError(static_cast<SmtpError>(o.value));
    return o.ok;
}

// Queued slot calls arrive as MetaCall events, and the flag lets connect_login_send recognise
// them.
bool smtp_client_t::event(QEvent* e) {
    if (e->type() != QEvent::MetaCall) return QObject::event(e);
    bool const before = d->queuedCall;
    d->queuedCall = true;
    bool const handled = QObject::event(e);
    // The former value is restored rather than false: if a slot runs a nested event loop that
    // delivers another queued call, the outer call still counts as queued afterwards.
    d->queuedCall = before;
    return handled;
}

// For a submission, true means only that the message was handed on; the result comes later through
// delivered and smtpError. A direct call returns the result itself.
bool smtp_client_t::connect_login_send(email_message_t message) {
    // Reached through a signal or a queued call: submitted; else blocking.
    if (sender() != nullptr || d->queuedCall) {
        submit(std::move(message));
        return true;
    }
    return send(std::move(message));
}

// The message is converted on the caller's thread, and the current settings go along with each
// post.
std::shared_ptr<smtp_submission_t> smtp_client_t::submit(email_message_t message) {
    smtp_mail_t mail = smtp_mail_t::from(message);
    std::shared_ptr<smtp_submission_t> handle = smtp_reports_t::handleFor(true);
    if (d->outbox) {
        // Kept and sent by the outbox's threads.
        d->outbox->post(d->outboxClient, d->settings, std::move(mail), handle);
        return handle;
    }
    if (!d->worker) {
        d->worker = std::make_shared<smtp_worker_t>();
        // Set before the first post, so that no outcome can arrive without a reporter.
        d->worker->setReporter(impl_t::reporterFor(this));
    }
    d->worker->post(d->settings, std::move(mail), handle);
    return handle;
}

// Blocks until the transfer ends and emits no delivered signal; the return value takes its place.
bool smtp_client_t::send(email_message_t message) {
    std::shared_ptr<smtp_submission_t> const handle = smtp_reports_t::handleFor(false);
    smtp_outcome_t const o = smtp_transfer_t(d->settings).send(smtp_mail_t::from(message));
    smtp_reports_t::finishedNow(handle.get(), o);
    d->errorValue = o.value;
    d->errorMessage = o.message;
    // Tests the value, not ok, so a send with some refused recipients is logged and signalled
    // although it returns true.
    if (o.value != NoError) {
        utility::logs::classlogs::getInstance()->log_asynch(
            QStringLiteral("SMTP delivery failed [%1] %2").arg(o.value).arg(o.message), utility::logs::LogLevel(2),
            QStringLiteral("connect_login_send"), __FILE__, __LINE__);
        emit smtpError(static_cast<SmtpError>(o.value));
    }
    return o.ok;
}

// Each call takes the current time and a new Message-ID, so composing the same message twice gives
// different bytes.
bool smtp_client_t::composeMessage(
    email_message_t const& message, QString const& sender, QByteArray* out, QString* error) {
    return mime_composer_t::composeMessage(smtp_mail_t::from(message), sender, QDateTime::currentDateTime(),
        mime_composer_t::newMessageId(sender), out, error);
}

QString smtp_client_t::htmlToText(QString const& html) { return mime_composer_t::htmlToText(html); }
