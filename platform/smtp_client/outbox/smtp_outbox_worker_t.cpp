/*
 * Moves notifications from clients to the mail server by way of the outbox file, on background
 * threads. post() queues a job; the intake thread composes it, commits it in a batch and notes it
 * in owed_; the sender thread claims due entries, attempts them with the most recent settings and
 * normally records an outcome in the same store call as the next claim. The first attempt answers
 * the hand-over found in owed_, later ones count as retries. mutex_ guards clients, queue and
 * owed_; where both are needed, handOverMutex_ is taken first. A pending count spans hand-overs
 * and attempts, for waitForAll().
 */
#include "smtp_outbox_worker_t.h"

#include "heap_trim_t.h"
#include "mime_composer_t.h"
#include "smtp_envelope_t.h"
#include "smtp_error_t.h"
#include "smtp_outbox_t.h"
#include "smtp_reports_t.h"
#include "smtp_runtime_core_t.h"
#include "smtp_runtime_t.h"
#include "smtp_setting_text_t.h"
#include "smtp_token_source_t.h"
#include "smtp_transcript_t.h"
#include "smtp_transfer_t.h"
#include "worker_threads_t.h"

#include "classlogs.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>

#include <chrono>
#include <optional>

using E = smtp_error_t;
using R = smtp_recipient_state_t;
using S = smtp_entry_state_t;

namespace {

// The function name and line come from the caller, but __FILE__ expands here, so the logged
// position refers to this source.
void logLine(QString const& message, int level, const char* function, unsigned line) {
    utility::logs::classlogs::getInstance()->log_asynch(
        message, utility::logs::LogLevel(level), QString::fromLatin1(function), __FILE__, line);
}

// Every failed transfer of a hand-over, as the client logged it before.
void logDeliveryFailed(smtp_outcome_t const& o) {
    if (o.value != E::NoError)
        logLine(QStringLiteral("SMTP delivery failed [%1] %2").arg(o.value).arg(o.message), 2, "connect_login_send",
            __LINE__);
}

smtp_outcome_t refusal(int value, QString const& message) {
    smtp_outcome_t o;
    o.value = value;
    o.message = message;
    return o;
}

QJsonObject mailboxJson(smtp_mail_t::mailbox_t const& m) {
    return QJsonObject{{QStringLiteral("address"), m.address}, {QStringLiteral("name"), m.name}};
}

smtp_mail_t::mailbox_t mailboxFrom(QJsonValue const& v) {
    QJsonObject const o = v.toObject();
    return {o.value(QStringLiteral("address")).toString(), o.value(QStringLiteral("name")).toString()};
}

// The parts of a mail that could not be composed yet (no sender).
QByteArray partsOf(smtp_mail_t const& mail) {
    QJsonArray to, ccn;
    for (auto const& m : mail.to) to.append(mailboxJson(m));
    for (auto const& m : mail.ccn) ccn.append(mailboxJson(m));
    QJsonObject const o{{QStringLiteral("subject"), mail.subject}, {QStringLiteral("sender"), mailboxJson(mail.sender)},
        {QStringLiteral("to"), to}, {QStringLiteral("ccn"), ccn}, {QStringLiteral("html"), mail.html}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Reads back what partsOf() wrote, by the same key names, so the two must change together; entries
// already in a file depend on those names too. A missing key or unreadable JSON gives empty
// strings and lists, not an error.
smtp_mail_t mailFrom(QByteArray const& parts) {
    QJsonObject const o = QJsonDocument::fromJson(parts).object();
    smtp_mail_t m;
    m.subject = o.value(QStringLiteral("subject")).toString();
    m.sender = mailboxFrom(o.value(QStringLiteral("sender")));
    for (QJsonValue const& v : o.value(QStringLiteral("to")).toArray()) m.to.push_back(mailboxFrom(v));
    for (QJsonValue const& v : o.value(QStringLiteral("ccn")).toArray()) m.ccn.push_back(mailboxFrom(v));
    m.html = o.value(QStringLiteral("html")).toString();
    return m;
}

// The recipients (of one state, with their replies; or all, without).
QString addresses(QVector<smtp_outbox_store_t::recipient_t> const& recipients,
    std::optional<smtp_recipient_state_t> state = std::nullopt) {
    QStringList out;
    for (auto const& r : recipients)
        if (!state || r.state == *state)
            out << (r.reply.isEmpty() || !state ? r.address : QStringLiteral("%1 (%2)").arg(r.address, r.reply));
    return out.join(QStringLiteral(", "));
}

// The mail with each mailbox once (smtp_outbox_t::mailboxKey) and, when a
// valid one is left, without the invalid addresses (*invalid, once each).
smtp_mail_t screened(smtp_mail_t const& mail, QStringList* invalid) {
    smtp_mail_t out = mail;
    QSet<QString> seen, seenInvalid;
    bool anyValid = false;
    for (auto* list : {&out.to, &out.ccn}) {
        decltype(out.to) kept;
        for (auto const& m : *list) {
            bool const valid = mime_composer_t::isAddrSpec(m.address);
            QString const key = valid ? smtp_outbox_t::mailboxKey(m.address) : m.address;
            if (!valid) {
                if (!seenInvalid.contains(key)) *invalid << m.address;
                seenInvalid.insert(key);
                continue;
            }
            if (seen.contains(key)) continue;
            seen.insert(key);
            anyValid = true;
            kept.push_back(m);
        }
        *list = kept;
    }
    if (!anyValid) {
        // Nothing valid: refused whole, as the envelope check says.
        invalid->clear();
        // The untouched mail goes back with its bad addresses, so that the envelope check in
        // prepare() has something to refuse; emptied lists would leave it no address to name.
        return mail;
    }
    return out;
}

// Longest sleep of the sender and the interval at which the settings are hashed anew. Changes that
// wake nobody, such as entries added by another process, are noticed within about this time.
constexpr qint64 kPollMs = 2000;
constexpr size_t kIntakeBatch = 100;  // hand-overs committed in one transaction at most

}  // namespace

// --- the worker ---------------------------------------------------------------------

smtp_outbox_worker_t::smtp_outbox_worker_t(
    std::shared_ptr<smtp_outbox_t> outbox, std::shared_ptr<smtp_runtime_core_t> runtime)
    : runtime_(std::move(runtime)), threads_(&runtime_->outboxThreads()), outbox_(std::move(outbox)),
      store_(outbox_->store()) {}

smtp_outbox_worker_t::~smtp_outbox_worker_t() { outbox_->setWake(nullptr); }

// Gives one worker per file within a runtime. The map holds weak pointers, so a worker lives as
// long as its users and its running threads keep it, and a later call builds a fresh one. The
// lookup uses the path as the outbox reports it, so that map and shared instance agree on one
// spelling.
std::shared_ptr<smtp_outbox_worker_t> smtp_outbox_worker_t::forFile(
    QString const& path, std::shared_ptr<smtp_runtime_core_t> runtime) {
    if (!runtime) runtime = smtp_runtime_t::instance().core();
    std::shared_ptr<smtp_outbox_t> outbox = smtp_outbox_t::open(path);
    std::lock_guard<std::mutex> lock(runtime->outboxWorkersMutex);
    auto& workers = runtime->outboxWorkers;
    for (auto it = workers.begin(); it != workers.end();) it = it->second.expired() ? workers.erase(it) : std::next(it);
    auto found = workers.find(outbox->path());
    if (found != workers.end())
        if (auto existing = found->second.lock()) return existing;
    std::shared_ptr<smtp_outbox_worker_t> made(new smtp_outbox_worker_t(outbox, runtime));
    std::weak_ptr<smtp_outbox_worker_t> const weak = made;
    // The worker owns the outbox and the outbox keeps this callback, so a strong pointer here
    // would form a cycle and neither would be freed. The callback locks mutex_: code that holds
    // that mutex must not trigger it.
    outbox->setWake([weak] {
        if (auto w = weak.lock()) {
            std::lock_guard<std::mutex> l(w->mutex_);
            w->poked_ = true;
            // Without a client or an owed hand-over there are no settings to send with, so a poke
            // alone starts no sender.
            if (w->senderWanted()) w->startSender();
            w->wake_.notify_all();
        }
    });
    workers[outbox->path()] = made;
    return made;
}

// Forgets the clients at once. Hand-overs already committed keep the sender wanted, and their own
// copy of the settings in owed_ serves it from then on.
void smtp_outbox_worker_t::detachAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.clear();
    ++generation_;
    stopSenderIfIdle();
}

// Stands for the settings in the store without putting the password there. Adding, removing or
// reordering a field changes the hash of unchanged settings, so entries held under the former hash
// would look as if their settings had changed.
QByteArray smtp_outbox_worker_t::settingsHash(smtp_settings_t const& s, QByteArray const& salt) {
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(salt);
    // The runtime's CA file wins over the one in the settings. A file that does not exist counts
    // as size -1 and time 0, which keeps it apart from an empty file of size 0.
    QString caFile = smtp_runtime_core_t::of(s).environment().caFile;
    if (caFile.isEmpty()) caFile = s.caFile;
    QFileInfo const ca(caFile);
    // What an attempt depends on; a CA file put in place or replaced counts.
    QStringList const fields{s.host, QString::number(s.port), smtp_setting_text_t::connectionType(s),
        smtp_setting_text_t::authMethod(s), s.user, s.password, caFile, QString::number(ca.exists() ? ca.size() : -1),
        QString::number(ca.exists() ? ca.lastModified().toMSecsSinceEpoch() : 0), s.clientName, s.sender,
        s.tokenSource ? QStringLiteral("token source") : QString(),
        s.tokenSource ? QString::fromLatin1(s.tokenSource->loginIdentity().toHex()) : QString()};
    for (QString const& f : fields) {
        h.addData(f.toUtf8());
        // The zero byte ends a field. Without it, host "mail1" with port "25" and host "mail" with
        // port "125" would both feed the bytes "mail125" and could not be told apart.
        h.addData(QByteArray(1, '\0'));
    }
    return h.result();
}

void smtp_outbox_worker_t::releaseMemory() {
    store_->releaseMemory();
    heap_trim_t::release();
}

// Call with mutex_ held. An owed hand-over counts as well as a client, so the sender outlives a
// detached client until the outcome has been reported.
bool smtp_outbox_worker_t::senderWanted() const { return !clients_.empty() || !owed_.empty(); }

// Call with mutex_ held, since the running mark and the exit flag must change together. The
// thread's function holds shared_from_this(), so the worker is not destroyed under a running
// sender.
void smtp_outbox_worker_t::startSender() {
    if (senderRunning_) return;
    senderRunning_ = true;
    // Each sender has its own exit flag: one that is leaving may overlap
    // with the next one started.
    senderExiting_ = std::make_shared<std::atomic<bool>>(false);
    threads_->start(
        "smtp outbox", [self = shared_from_this(), flag = senderExiting_] { self->runSender(flag); }, senderExiting_);
}

// Call with mutex_ held. The running mark is cleared here and not when the thread ends, so a
// client attached a moment later gets a new sender at once while the old one records its last
// attempt.
void smtp_outbox_worker_t::stopSenderIfIdle() {
    if (senderRunning_ && !senderWanted()) {
        senderRunning_ = false;
        senderExiting_->store(true);
    }
    wake_.notify_all();
}

int smtp_outbox_worker_t::attach(smtp_settings_t const& settings, report_t reporter) {
    std::lock_guard<std::mutex> lock(mutex_);
    int const id = nextClient_++;
    // order_ only grows, so the highest order marks the client attached or used last;
    // currentSettings() chooses by it.
    clients_[id] = client_t{settings, std::move(reporter), ++order_};
    // A new generation makes the sender's next pass hash the settings again without waiting for
    // the poll interval.
    ++generation_;
    poked_ = true;
    startSender();
    wake_.notify_all();
    return id;
}

void smtp_outbox_worker_t::detach(int client) {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.erase(client);
    ++generation_;
    stopSenderIfIdle();
}

void smtp_outbox_worker_t::post(
    int client, smtp_settings_t settings, smtp_mail_t mail, std::shared_ptr<smtp_submission_t> handle) {
    // Counted before the job is queued, so waitForAll() cannot see zero between the hand-over and
    // its work. runIntake() gives the count back for a job that ends there; otherwise the sender
    // does, once the hand-over has its outcome.
    threads_->changePending(1);
    std::lock_guard<std::mutex> lock(mutex_);
    auto c = clients_.find(client);
    if (c != clients_.end()) {
        // The newest hand-over sets the client's settings and moves it to the front, so attempts
        // of older entries use these settings too. If the client is already detached this is
        // skipped, and the job goes on with its own copy.
        c->second.settings = settings;
        c->second.order = ++order_;
        ++generation_;
    }
    qint64 const number = runtime_->observers().nextHandOver();
    // The handle gets its number while mutex_ still hides the job from the intake thread, so no
    // report can come ahead of the number.
    smtp_reports_t::numbered(handle.get(), number);
    jobs_.push_back({number, client, std::move(settings), std::move(mail), std::move(handle)});
    // A running intake is sure to find the new job: it clears intakeRunning_ under this same
    // mutex, and only when the queue is empty.
    if (intakeRunning_) return;
    intakeRunning_ = true;
    intakeExiting_ = std::make_shared<std::atomic<bool>>(false);
    threads_->start(
        "smtp intake", [self = shared_from_this(), flag = intakeExiting_] { self->runIntake(flag); }, intakeExiting_);
}

// Call with mutex_ held. Of two clients with orders 3 and 5, the settings of 5 are taken. Without
// clients the oldest owed hand-over lends its settings, so it can still be attempted after its
// client has gone.
bool smtp_outbox_worker_t::currentSettings(smtp_settings_t* out) const {
    client_t const* latest = nullptr;
    for (auto const& c : clients_)
        if (!latest || c.second.order > latest->order) latest = &c.second;
    if (latest) {
        *out = latest->settings;
        return true;
    }
    if (!owed_.empty()) {
        *out = owed_.front().settings;
        return true;
    }
    return false;
}

void smtp_outbox_worker_t::reportHandOver(
    int client, smtp_submission_t* handle, smtp_outcome_t const& o, smtp_delivery_report_t const& report) {
    smtp_reports_t::finished(
        runtime_->observers(), handle, o, report,
        [this, client](smtp_outcome_t const& outcome) {
            // The reporter runs with mutex_ held. This makes detach() wait for a running report
            // and rules out a later one, but a reporter must not call attach(), detach() or post()
            // on this worker, as they lock the same mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            auto c = clients_.find(client);
            if (c != clients_.end() && c->second.reporter) c->second.reporter(outcome);
        },
        true);
}

// --- intake ---------------------------------------------------------------------------

void smtp_outbox_worker_t::runIntake(std::shared_ptr<std::atomic<bool>> const& exiting) {
    long over = 0;  // hand-overs through (refused, sent without the outbox, held); released after the exit check
    long handled = 0;
    for (;;) {
        std::vector<job_t> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // What waits now is committed together: one write to the disk.
            while (!jobs_.empty() && batch.size() < kIntakeBatch) {
                batch.push_back(std::move(jobs_.front()));
                jobs_.pop_front();
            }
            // Finding the queue empty and clearing the mark happen under one lock, so a job posted
            // right after starts a new intake instead of being left lying.
            if (batch.empty()) {
                intakeRunning_ = false;
                exiting->store(true);
            }
        }
        // After a burst, what the queue and the composed messages held goes
        // back to the system before the last hand-overs count as through.
        if (batch.empty() && handled >= heap_trim_t::kAfterMessages) releaseMemory();
        // The counts of the batch before are given back one round late, after the exit flag is set
        // if the queue has run dry, so a waiter that sees zero does not meet a thread still marked
        // as running. Of three jobs with one refused, 1 is given back here; the two pending
        // entries stay counted until the sender has reported them.
        threads_->changePending(-over);
        if (batch.empty()) return;
        handled += long(batch.size());
        over = intake(batch);
    }
}

// One hand-over on its way into the outbox.
struct smtp_outbox_worker_t::prepared_t {
    // When set, no entry is committed for the job, and refusal is what its caller gets.
    bool refused = false;
    smtp_outcome_t refusal;  // when refused
    // Accepted but held: the entry then carries the parts of the mail in place of a composed
    // message.
    bool noSender = false;
    QString noSenderText;
    QString sender;
    QStringList recipients;
    QByteArray message;
    smtp_outbox_store_t::entry_t entry;
    qint64 id = 0;
};

long smtp_outbox_worker_t::intake(std::vector<job_t>& batch) {
    long over = 0;
    // Ends a hand-over within the intake. An id of 0 stands for no entry, and the report then
    // names no outbox file. A call adds one to over, so it must run once per finished job, or the
    // pending count goes wrong.
    auto report = [&](job_t const& job, smtp_outcome_t const& o, qint64 id, QString const& state, QString const& why) {
        logDeliveryFailed(o);
        smtp_delivery_report_t r;
        r.outbox = id ? outbox_->path() : QString();
        r.outboxId = id;
        r.handOver = true;
        r.state = state;
        r.ok = o.ok;
        r.errorValue = o.value;
        r.errorMessage = o.message;
        r.reason = why;
        r.handOverNumber = job.number;
        reportHandOver(job.client, job.handle.get(), o, r);
        ++over;
    };

    // Checked and composed once, each with the time it is accepted.
    std::vector<prepared_t> prepared(batch.size());
    QVector<smtp_outbox_store_t::entry_t> keep;
    qint64 first = 0, longest = 0, lifetime = 0;
    runtime_->retrySchedule(&first, &longest, &lifetime);
    for (size_t k = 0; k < batch.size(); ++k)
        if (prepare(batch[k], &prepared[k], first, longest, lifetime)) keep.push_back(prepared[k].entry);

    QVector<qint64> ids;
    QString err;
    // The batch is kept or not as a whole. When every job was refused, keep is empty and nothing
    // is committed; kept is then false, but the loop below leaves refused jobs before it looks at
    // it.
    bool const kept = !keep.isEmpty() && commit(batch, prepared, keep, &ids, &err);
    int next = 0;
    bool owedAny = false;
    for (size_t k = 0; k < batch.size(); ++k) {
        job_t const& job = batch[k];
        prepared_t& p = prepared[k];
        if (p.refused) {
            report(job, p.refusal, 0, QString(), QString());
            continue;
        }
        if (!kept) {
            // Degrade, never drop: sent at once, without the outbox.
            logLine(
                QStringLiteral("outbox %1 cannot keep the notification \"%2\" (%3): it is sent at once and not kept")
                    .arg(outbox_->path(), job.mail.subject, err),
                2, "smtp_outbox", __LINE__);
            // Without an entry nothing can be held until a sender exists, so a missing sender is a
            // final refusal here. The direct send runs on the intake thread, and later jobs wait
            // for it.
            smtp_outcome_t const o = p.noSender ? refusal(E::MissingSender, p.noSenderText)
                                                : smtp_transfer_t(job.settings, smtp_transfer_t::reuse_t::pooled)
                                                      .sendMessage(p.sender, p.recipients, p.message);
            report(job, o, 0, QString(), QString());
            continue;
        }
        // ids has no place for refused jobs, so next moves on for the others alone: with job 0
        // refused and ids 7 and 8, job 1 gets 7 and job 2 gets 8.
        p.id = ids.value(next++);
        outbox_->announce(p.id, p.entry.state);
        if (p.noSender) {
            logLine(QStringLiteral("outbox entry %1 held until the settings change: %2").arg(p.id).arg(p.noSenderText),
                3, "smtp_outbox", __LINE__);
            // For its caller a held hand-over ends here, with MissingSender and the id of the
            // entry. It is not put in owed_, so an attempt after its release is reported as a
            // retry.
            report(job, refusal(E::MissingSender, p.noSenderText), p.id, smtp_outbox_state_t::text(p.entry.state),
                p.noSenderText);
            continue;
        }
        owedAny = true;  // owed and reported committed since it was committed (commit())
    }
    if (owedAny) {
        std::lock_guard<std::mutex> lock(mutex_);
        poked_ = true;
        // The client may have detached since post(), and its sender may have stopped; the owed
        // hand-overs still need one.
        startSender();
        wake_.notify_all();
    }
    return over;
}

// Turns a job into an entry to commit (true) or a refusal (false). The job's mail is replaced by
// its screened form, which is what gets composed, stored and logged from here on.
bool smtp_outbox_worker_t::prepare(job_t& job, prepared_t* out, qint64 first, qint64 longest, qint64 lifetime) {
    prepared_t& p = *out;
    smtp_settings_t const& s = job.settings;
    QString err;
    QStringList invalid;
    job.mail = screened(job.mail, &invalid);
    int v = smtp_transfer_t::checkSettings(s, &err);
    if (v == E::NoError) {
        // Without a sender: kept with its parts until one exists; its
        // recipients must still be valid now.
        smtp_envelope_t const envelope = smtp_envelope_t::of(s, job.mail);
        p.noSender = envelope.refusal().value == E::MissingSender;
        p.noSenderText = envelope.refusal().text;
        // A missing sender would mask a bad recipient in the general refusal, so in that case the
        // recipients are asked about separately. A mail with both problems is refused, not held.
        smtp_envelope_t::refusal_t const& r = p.noSender ? envelope.recipientsRefusal() : envelope.refusal();
        v = r.value;
        err = r.text;
        if (v == E::NoError) {
            p.sender = envelope.sender();  // empty without one
            p.recipients = envelope.addresses();
        }
    }
    qint64 const now = QDateTime::currentMSecsSinceEpoch();
    // Made even without a sender, because the entry must already carry the ID with which attempt()
    // composes the message later.
    QByteArray const messageId = mime_composer_t::newMessageId(p.sender);
    if (v == E::NoError && !p.noSender &&
        !mime_composer_t::composeMessage(
            job.mail, p.sender, QDateTime::fromMSecsSinceEpoch(now), messageId, &p.message, &err))
        v = E::InternalError;
    if (v != E::NoError) {
        p.refused = true;
        p.refusal = refusal(v, err);
        return false;
    }
    smtp_outbox_store_t::entry_t& e = p.entry;
    e.acceptedMs = now;
    e.subject = job.mail.subject;
    e.sender = p.sender;
    e.messageId = messageId;
    e.message = p.message;
    if (p.noSender) e.parts = partsOf(job.mail);
    // Counts what the entry really carries: the parts while it is held without a sender, otherwise
    // the composed message.
    e.size = p.noSender ? e.parts.size() : p.message.size();
    e.state = p.noSender ? S::held : S::pending;
    // A pending entry is due at once; a held one has no planned attempt, hence 0. Its lifetime
    // runs all the same: with 24 hours, expiresMs is now + 86400000 in both cases.
    e.nextMs = p.noSender ? 0 : now;
    e.expiresMs = now + lifetime;
    e.retryFirstMs = first;
    e.retryMaxMs = longest;
    if (p.noSender) {
        e.error = E::MissingSender;
        e.reason = p.noSenderText;
        // Remembers the settings that lacked a sender, so that a different hash can release the
        // entry later.
        e.holdHash = settingsHash(s, store_->salt());
    }
    for (QString const& r : p.recipients) e.recipients.push_back({r, R::pending, 0, QString()});
    for (QString const& r : invalid) {
        logLine(QStringLiteral("notification \"%1\": recipient %2 dropped, invalid address").arg(e.subject, r), 2,
            "smtp_outbox", __LINE__);
        // Entered as failed from the start, so the status shows the address although the envelope
        // leaves it out.
        e.recipients.push_back({r, R::failed, 0, QStringLiteral("invalid address")});
    }
    return true;
}

// Writes the batch and enters its pending entries in owed_ before the sender may look there.
// handOverMutex_ is held across the disk write, so attempt() may wait for a whole commit, while
// mutex_ is not, so post() is not held up by the disk.
bool smtp_outbox_worker_t::commit(std::vector<job_t> const& batch, std::vector<prepared_t> const& prepared,
    QVector<smtp_outbox_store_t::entry_t> const& keep, QVector<qint64>* ids, QString* err) {
    QVector<smtp_outbox_store_t::entry_t> givenUp;
    bool kept = false;
    {
        // Committed and owed as one step for the sender: an entry it claims
        // the moment it is on disk is known as owed to its hand-over, so its
        // first attempt reports to it (with the attempt's own words).
        std::lock_guard<std::mutex> handOver(handOverMutex_);
        if (store_->isOpen() || outbox_->reopen())
            kept = store_->acceptAll(keep, QDateTime::currentMSecsSinceEpoch(), ids, &givenUp, err);
        else
            *err = outbox_->lastError();
        if (kept) {
            std::vector<std::pair<size_t, qint64>> owed;
            {
                int at = 0;
                std::lock_guard<std::mutex> lock(mutex_);
                for (size_t k = 0; k < batch.size(); ++k) {
                    if (prepared[k].refused) continue;
                    // Held jobs have an id too, so at moves on before they are skipped. With job 0
                    // refused, job 1 without a sender, job 2 complete and ids 7 and 8, job 1 uses
                    // up 7 and job 2 is owed as 8.
                    qint64 const id = ids->value(at++);
                    if (prepared[k].noSender) continue;
                    owed_.push_back({id, batch[k].client, batch[k].settings, batch[k].number, batch[k].handle});
                    // Collected so that the reports can be made after mutex_ is released.
                    owed.emplace_back(k, id);
                }
            }
            // Still in the step: committed reaches the handle before anything of its attempt.
            for (auto const& o : owed) reportAccepted(batch[o.first], o.second);
        }
    }
    for (auto const& g : givenUp) {
        logLine(QStringLiteral("notification \"%1\" to %2 failed: given up to make room, the outbox is full")
                    .arg(g.subject, addresses(g.recipients)),
            2, "smtp_outbox", __LINE__);
        outbox_->announce(g.id, S::failed);
    }
    return kept;
}

// Says that the entry is on disk, not that it was sent. The outcome follows through
// reportHandOver() under the same hand-over number.
void smtp_outbox_worker_t::reportAccepted(job_t const& job, qint64 id) {
    smtp_delivery_report_t r;
    r.outbox = outbox_->path();
    r.outboxId = id;
    r.handOver = true;
    r.state = smtp_outbox_state_t::text(S::pending);
    r.reason = QStringLiteral("waiting for its first attempt");
    r.handOverNumber = job.number;
    smtp_reports_t::committed(runtime_->observers(), job.handle.get(), r);
}

// --- sender ---------------------------------------------------------------------------

void smtp_outbox_worker_t::releaseHeld(smtp_settings_t const& settings) {
    // Computed before mutex_ is taken, because it looks at the CA file on disk. An unchanged hash
    // ends the call before any release is asked of the store, which keeps the regular poll cheap.
    QByteArray const hash = settingsHash(settings, store_->salt());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (hash == currentHash_) return;
        // A copy of its own: a sender that is leaving may overlap the next.
        currentHash_ = QByteArray(hash.constData(), hash.size());
    }
    QString err;
    QVector<qint64> const ids = store_->release(hash, false, QDateTime::currentMSecsSinceEpoch(), &err);
    for (qint64 id : ids) {
        logLine(QStringLiteral("outbox entry %1 released: the settings changed").arg(id), 4, "smtp_outbox", __LINE__);
        outbox_->announce(id, S::pending);
    }
}

void smtp_outbox_worker_t::runSender(std::shared_ptr<std::atomic<bool>> const& exiting) {
    // Belongs to this thread alone: the attempt not recorded yet, the counts still to be given
    // back, and what was last hashed and logged.
    sender_t sender;
    for (;;) {
        smtp_settings_t settings;
        bool have = false;
        qint64 generation = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!exiting->load() && !sender.last.valid) stopSenderIfIdle();
            if (!exiting->load()) {
                have = currentSettings(&settings);
                generation = generation_;
                // Cleared before the file is looked at. A poke that arrives during the pass is
                // then still set when the wait below begins, and ends it at once.
                poked_ = false;
            }
        }
        // A leaving sender makes no further claim that could carry its last outcome, so it records
        // and reports that one by itself.
        if (exiting->load() && sender.last.valid) {
            QString err;
            bool const ours = store_->finish(sender.last.finish, &err);
            sender.release += complete(sender.last, ours, err);
            sender.last = attempt_t();
        }
        // Given back after the outcome has been reported and the exit flag settled, so
        // waitForAll() does not return ahead of the report.
        threads_->changePending(-sender.release);
        sender.release = 0;
        if (exiting->load()) return;
        if (!have) continue;  // cannot be: wanted means a client or an owed hand-over

        qint64 const now = QDateTime::currentMSecsSinceEpoch();
        qint64 wake = 0;
        // A pass that attempted an entry or has counts to give back goes round again without
        // sleeping. If the file cannot be opened, wake stays 0 and the next try comes after the
        // poll time.
        if ((store_->isOpen() || outbox_->reopen()) && senderPass(&sender, settings, generation, now, &wake)) continue;
        if (sender.attempts >= heap_trim_t::kAfterMessages) {
            releaseMemory();
            sender.attempts = 0;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // Work due in 500 ms gives a wait of 500 ms, work due in 30 s is cut to 2000 ms, and a
        // time already past gives 0. The deadline is on the steady clock, so setting the system
        // clock does not stretch the sleep.
        qint64 const left = wake > 0 ? std::max<qint64>(wake - QDateTime::currentMSecsSinceEpoch(), 0) : kPollMs;
        auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(left, kPollMs));
        wake_.wait_until(lock, until, [&] { return poked_ || exiting->load() || !senderWanted(); });
    }
}

// Records the attempt before, then claims and sends the next due entry. Returns true when the loop
// should go round at once; otherwise *wake is the time of the next work, with 0 leaving the wait
// to the poll interval.
bool smtp_outbox_worker_t::senderPass(
    sender_t* sender, smtp_settings_t const& settings, qint64 generation, qint64 now, qint64* wake) {
    // Held entries caused under other settings go again; looked at
    // when the settings change, and at least every poll (a CA file
    // put in place counts).
    QByteArray const key = QByteArray::number(generation);
    // The last test covers a system clock that was set back: the difference would be negative and
    // stay below the interval until the clock had caught up.
    if (key != sender->hashedFor || now - sender->hashedAt >= kPollMs || now < sender->hashedAt) {
        releaseHeld(settings);
        sender->hashedFor = key;
        sender->hashedAt = now;
    }
    int const rate = runtime_->rate();
    // Least time between two messages: 20 a minute give 60000 / 20 = 3000 ms; a rate of 0 gives 0,
    // no limit.
    qint64 const interval = rate > 0 ? 60000 / rate : 0;
    qint64 const lease = smtp_outbox_store_t::leaseFor(settings.totalSeconds);
    smtp_outbox_store_t::claim_t claim;
    QVector<smtp_outbox_store_t::entry_t> expired;
    QString err;
    bool ours = false;
    attempt_t& last = sender->last;
    threads_->changePending(1);  // an attempt may start: waited for by waitForAll()
    // One store call ends the previous attempt and claims the next, so a long queue needs one such
    // call per message. The pointer is null when there is nothing to record.
    bool const ok = store_->finishAndClaim(last.valid ? &last.finish : nullptr, &ours, now,
        smtp_outbox_store_t::owner_t::self(), lease, interval, &claim, &expired, &err);
    if (last.valid) {
        sender->release += complete(last, ok && ours, err);
        // Emptied at once, or the next pass would record and report the same outcome again.
        last = attempt_t();
    }
    for (auto const& x : expired) {
        logLine(QStringLiteral("notification \"%1\" to %2 failed: %3")
                    .arg(x.subject, addresses(x.recipients, R::pending), x.reason),
            2, "smtp_outbox", __LINE__);
        outbox_->announce(x.id, S::failed);
    }
    if (ok && claim.found) {
        outbox_->announce(claim.entry.id, S::sending);
        ++sender->attempts;
        // Blocks while the server is talked to. The outcome then exists in sender->last alone
        // until the next pass writes it, and until then the entry stays claimed in the file.
        last = attempt(std::move(claim.entry), settings);
        return true;  // its count is released once it is recorded
    }
    // No attempt was started, so the count taken before the claim goes back.
    threads_->changePending(-1);
    // A lasting error is logged once and not at every poll; a pass that works clears the memory of
    // it, so the same error is logged anew if it returns.
    if (!ok && err != sender->lastError) {
        logLine(QStringLiteral("outbox %1 cannot be read: %2").arg(outbox_->path(), err), 3, "smtp_outbox", __LINE__);
    }
    sender->lastError = ok ? QString() : err;
    *wake = claim.wakeMs;
    if (claim.rateMs > 0)
        if (auto const observer = settings.transcript ? settings.transcript : runtime_->transcript())
            observer->waitingForRate(claim.rateMs);
    sender->release += checkOwed();
    // Counts waiting to be given back send the loop round first, or a waiter would sit out the
    // sleep as well.
    return sender->release != 0;
}

smtp_outbox_worker_t::attempt_t smtp_outbox_worker_t::attempt(
    smtp_outbox_store_t::entry_t entry, smtp_settings_t const& settings) {
    attempt_t a;
    a.valid = true;
    {
        std::lock_guard<std::mutex> handOver(handOverMutex_);  // a hand-over being committed is owed first
        std::lock_guard<std::mutex> lock(mutex_);
        for (owed_t const& o : owed_)
            if (o.id == entry.id) {
                // Copied, while the record itself stays in owed_ until complete() has reported;
                // that keeps the sender wanted meanwhile.
                a.owed = true;
                a.client = o.client;
                a.number = o.number;
                a.handle = o.handle;
            }
    }
    // The recipients still pending, by their positions: each RCPT reply is
    // recorded for the recipient at its place in the envelope.
    QVector<int> const positions = smtp_outbox_policy_t::envelopeOf(entry.recipients);
    QStringList envelope;
    // Builds the addresses in the order of positions, so that the two lists match index by index.
    // With positions 0 and 2 left of three recipients, the second RCPT reply belongs to position
    // 2, not 1.
    for (int pos : positions)
        for (auto const& r : entry.recipients)
            if (r.pos == pos) envelope << r.address;

    smtp_outcome_t o;
    bool ready = !entry.message.isEmpty();
    if (!ready) {
        // Held for a missing sender: composed now, with its accepted time and Message-ID.
        smtp_mail_t const mail = mailFrom(entry.parts);
        QString sender, err;
        // Checked with the settings of now, not those of the hand-over, because they may have
        // gained a sender since.
        int v = smtp_transfer_t::checkEnvelope(settings, mail, &sender, nullptr, &err);
        QByteArray message;
        if (v == E::NoError && !mime_composer_t::composeMessage(mail, sender,
                                   QDateTime::fromMSecsSinceEpoch(entry.acceptedMs), entry.messageId, &message, &err))
            v = E::InternalError;
        // Stored before it is sent, so that later attempts repeat the same bytes. If it cannot be
        // stored, nothing is sent and the attempt ends as an internal error.
        if (v == E::NoError && store_->storeComposed(entry.id, sender, message, &err)) {
            entry.sender = sender;
            entry.message = message;
            ready = true;
        } else {
            o = refusal(v == E::NoError ? E::InternalError : v, err);
        }
    }
    // Pooled, as the worker's: a burst goes out on one kept connection.
    if (ready)
        o = smtp_transfer_t(settings, smtp_transfer_t::reuse_t::pooled)
                .sendMessage(entry.sender, envelope, entry.message);

    qint64 const now = QDateTime::currentMSecsSinceEpoch();
    smtp_outbox_policy_t::input_t in;
    in.outcome = o;
    in.recipients = entry.recipients;
    in.envelope = positions;
    in.attempts = entry.attempts;
    in.nowMs = now;
    in.expiresMs = entry.expiresMs;
    in.retryFirstMs = entry.retryFirstMs;
    in.retryMaxMs = entry.retryMaxMs;
    // Spreads the random value from 0 up to 1 over -1 up to 1: 0.25 becomes -0.5 and 0.5 becomes
    // 0.
    in.jitter = QRandomGenerator::global()->generateDouble() * 2 - 1;
    a.finish.id = entry.id;
    // Names the claimer, so the store can tell whether the entry is still this process's when the
    // outcome is recorded.
    a.finish.owner = smtp_outbox_store_t::owner_t::self();
    a.finish.decision = smtp_outbox_policy_t::decide(in);
    a.finish.error = o.value;
    a.finish.reply = o.reply;
    if (a.finish.decision.next == smtp_outbox_policy_t::next_t::held)
        a.finish.holdHash = settingsHash(settings, store_->salt());
    a.finish.nowMs = now;
    a.finish.settingsHash = settingsHash(settings, store_->salt());  // back at once after an outage
    a.outcome = o;
    // Logging and reports need neither the message nor the parts, and a.entry stays in memory
    // until the next pass, so a large mail is let go now.
    entry.message.clear();
    entry.parts.clear();
    a.entry = std::move(entry);
    return a;
}

namespace {

// What an attempt recorded as ours means next: the recipients it failed,
// then the retry, the hold or the delivery.
void logDecision(
    smtp_outbox_store_t::entry_t const& entry, smtp_outcome_t const& o, smtp_outbox_policy_t::decision_t const& d) {
    // Compares the states before and after the attempt at the same index. A recipient that failed
    // in the first attempt is thus not logged again when the second one fails another.
    QVector<smtp_outbox_store_t::recipient_t> newlyFailed;
    for (int i = 0; i < d.recipients.size() && i < entry.recipients.size(); ++i)
        if (d.recipients[i].state == R::failed && entry.recipients[i].state != R::failed)
            newlyFailed.push_back(d.recipients[i]);
    if (!newlyFailed.isEmpty())
        logLine(QStringLiteral("notification \"%1\" to %2 failed: %3")
                    .arg(entry.subject, addresses(newlyFailed), d.reason.isEmpty() ? o.message : d.reason),
            2, "smtp_outbox", __LINE__);
    switch (d.next) {
    case smtp_outbox_policy_t::next_t::retry:
        logLine(QStringLiteral("outbox entry %1 waits: next attempt at %2 (%3)")
                    .arg(entry.id)
                    .arg(QDateTime::fromMSecsSinceEpoch(d.nextMs, Qt::UTC).toString(Qt::ISODateWithMs), d.reason),
            4, "smtp_outbox", __LINE__);
        break;
    case smtp_outbox_policy_t::next_t::held:
        logLine(QStringLiteral("outbox entry %1 held until the settings change: %2").arg(entry.id).arg(d.reason), 3,
            "smtp_outbox", __LINE__);
        break;
    default:
        if (d.state == S::delivered)
            logLine(QStringLiteral("outbox entry %1 delivered to %2")
                        .arg(entry.id)
                        .arg(addresses(d.recipients, R::delivered)),
                5, "smtp_outbox", __LINE__);
        break;
    }
}

}  // namespace

// Returns how many pending counts the caller has to give back: 1 for the attempt itself, and 1
// more when it also ends a hand-over that post() had counted.
long smtp_outbox_worker_t::complete(attempt_t const& a, bool ours, QString const& err) {
    smtp_outbox_store_t::entry_t const& entry = a.entry;
    smtp_outcome_t const& o = a.outcome;
    smtp_outbox_policy_t::decision_t const& d = a.finish.decision;
    // The log: each failed attempt, then what happens next.
    if (a.owed)
        logDeliveryFailed(o);
    else if (o.value != E::NoError)
        logLine(QStringLiteral("outbox entry %1: attempt %2 failed [%3] %4")
                    .arg(entry.id)
                    .arg(entry.attempts)
                    .arg(o.value)
                    .arg(o.message),
            4, "smtp_outbox", __LINE__);
    smtp_entry_state_t state = d.state;
    // Dropped during its attempt: the attempt's own outcome still stands
    // (the server may have taken the message), reported as "dropped".
    bool deliveredNow = false;
    QString droppedWhy;
    if (!ours) {
        state = S::dropped;
        // Looks for recipients that this attempt delivered. If A was delivered earlier and B is
        // refused now, deliveredNow stays false, since A's success is not this attempt's.
        for (int i = 0; i < d.recipients.size() && i < entry.recipients.size(); ++i)
            deliveredNow =
                deliveredNow || (d.recipients[i].state == R::delivered && entry.recipients[i].state != R::delivered);
        smtp_outbox_store_t::entry_t still;
        QString ignored;
        droppedWhy = store_->get(entry.id, &still, &ignored)
                         ? QStringLiteral("taken over by another process during its attempt")
                         : QStringLiteral("dropped from the outbox during its attempt");
        logLine(
            QStringLiteral("outbox entry %1: %2 (%3)").arg(entry.id).arg(droppedWhy, err), 4, "smtp_outbox", __LINE__);
    } else {
        logDecision(entry, o, d);
    }
    outbox_->announce(entry.id, state);

    smtp_delivery_report_t report;
    report.outbox = outbox_->path();
    report.outboxId = entry.id;
    report.handOver = a.owed;
    report.state = smtp_outbox_state_t::text(state);
    report.ok = ours ? o.ok : deliveredNow;
    report.errorValue = o.value;
    report.errorMessage = o.message;
    report.reason = ours ? d.reason : droppedWhy;
    report.handOverNumber = a.number;
    if (!a.owed) {
        // The hand-over has had its answer already, or was made in another process or an earlier
        // run, so no handle is involved.
        smtp_reports_t::retried(runtime_->observers(), report);
        return 1;
    }
    // Reported before the record leaves owed_, so the sender stays wanted until then. mutex_ is
    // locked afterwards, because reportHandOver() takes it itself.
    reportHandOver(a.client, a.handle.get(), o, report);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = owed_.begin(); it != owed_.end(); ++it)
        if (it->id == entry.id) {
            owed_.erase(it);
            break;
        }
    return 2;
}

// Answers owed hand-overs whose first attempt is not made by this sender, and returns the counts
// to give back. It walks a copy, because the store is read meanwhile and reportHandOver() needs
// mutex_ free.
long smtp_outbox_worker_t::checkOwed() {
    std::vector<owed_t> owed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        owed = owed_;
    }
    long released = 0;
    for (owed_t const& w : owed) {
        smtp_outbox_store_t::entry_t e;
        QString err;
        bool const exists = store_->get(w.id, &e, &err);
        if (exists && (e.attempts == 0 || e.state == S::sending)) continue;
        // Attempted by another process, or dropped before its first attempt.
        smtp_outcome_t o;
        smtp_delivery_report_t report;
        report.outbox = outbox_->path();
        report.outboxId = w.id;
        report.handOver = true;
        report.handOverNumber = w.number;
        if (exists) {
            // What the other process recorded is the answer. An entry tried once and pending again
            // gives ok = false with its stored error, although its retries go on.
            o.ok = e.state == S::delivered;
            o.value = e.error;
            o.message = e.reason;
            report.state = smtp_outbox_state_t::text(e.state);
            report.reason = e.reason;
        } else {
            o = refusal(E::InternalError, QStringLiteral("dropped from the outbox before its first attempt"));
            report.state = smtp_outbox_state_t::text(S::dropped);
            report.reason = o.message;
        }
        report.ok = o.ok;
        report.errorValue = o.value;
        report.errorMessage = o.message;
        reportHandOver(w.client, w.handle.get(), o, report);
        std::lock_guard<std::mutex> lock(mutex_);
        // Searched again, since owed_ may have changed after the copy was taken; the count is
        // given back only for a record really removed.
        for (auto it = owed_.begin(); it != owed_.end(); ++it)
            if (it->id == w.id) {
                owed_.erase(it);
                ++released;
                break;
            }
    }
    return released;
}

bool smtp_outbox_worker_t::waitForAll(int timeoutMs) {
    // Looks at the default runtime, the one forFile() falls back to. Work of a worker made for
    // another runtime is not waited for.
    return smtp_runtime_t::instance().core()->outboxThreads().waitForAll(timeoutMs);
}
