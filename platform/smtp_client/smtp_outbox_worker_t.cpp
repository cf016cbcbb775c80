/*
 * Keeps mail handed over by clients in an outbox on disk and sends it from there, on an intake and
 * a sender thread that run only while needed. post() queues a job; intake checks, composes and
 * commits jobs in batches and notes them as owed; the sender claims due entries, attempts them one
 * by one and records each result with the next claim. Outcomes go back through reportHandOver().
 * Clients, queue, owed list and flags are shared under mutex_; handOverMutex_, taken before it,
 * makes commit and owed one step. A process-wide pending count covers hand-overs and attempts
 * until they are reported.
 */
#include "smtp_outbox_worker_t.h"

#include "heap_trim_t.h"
#include "mime_composer_t.h"
#include "smtp_error_t.h"
#include "smtp_outbox_t.h"
#include "smtp_reports_t.h"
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

using E = smtp_error_t;

namespace {

// The intake and sender threads, and the hand-overs and attempts in
// progress, for waitForAll().
worker_threads_t* const threads = new worker_threads_t();

// --- the workers of the process ---------------------------------------------------

std::mutex workersMutex;
// Keyed by outbox path. The weak pointers do not keep a worker alive, and the map itself is never
// deleted, so no static destructor takes it from a thread still running at process exit.
auto* const workers = new std::map<QString, std::weak_ptr<smtp_outbox_worker_t>>();

void logLine(QString const& message, int level, const char* function, unsigned line) {
    utility::logs::classlogs::getInstance()->log_asynch(message, utility::logs::LogLevel(level),
                                                        QString::fromLatin1(function), __FILE__, line);
}

// Every failed transfer of a hand-over, as the client logged it before.
void logDeliveryFailed(smtp_outcome_t const& o) {
    // Goes by the value, not by ok: a mail that only some recipients refused
    // (SomeRecipientsRejected) is logged too, although it was sent.
    if (o.value != E::NoError)
        logLine(QStringLiteral("SMTP delivery failed [%1] %2").arg(o.value).arg(o.message), 2, "connect_login_send",
                __LINE__);
}

// Sets only the value and the text; the rest keeps the defaults of smtp_outcome_t, as no server
// was asked.
smtp_outcome_t refusal(int value, QString const& message) {
    smtp_outcome_t o;
    o.value = value;
    o.message = message;
    return o;
}

// A hand-over committed, its first attempt to come.
smtp_delivery_report_t acceptedReport(QString const& outbox, qint64 id, qint64 number) {
    // ok stays false and errorValue 0: nothing was attempted yet, so this report says neither
    // success nor error.
    smtp_delivery_report_t r;
    r.outbox = outbox;
    r.outboxId = id;
    r.handOver = true;
    r.state = QStringLiteral("pending");
    r.reason = QStringLiteral("waiting for its first attempt");
    r.handOverNumber = number;
    return r;
}

// These keys are what an entry's parts hold on disk. mailboxFrom() must read the same ones, or
// entries already kept lose their addresses.
QJsonObject mailboxJson(smtp_mail_t::mailbox_t const& m) {
    return QJsonObject{{QStringLiteral("address"), m.address}, {QStringLiteral("name"), m.name}};
}

// An absent or mistyped key becomes an empty string, so damaged parts give an empty address here,
// not an error.
smtp_mail_t::mailbox_t mailboxFrom(QJsonValue const& v) {
    QJsonObject const o = v.toObject();
    return {o.value(QStringLiteral("address")).toString(), o.value(QStringLiteral("name")).toString()};
}

// The parts of a mail that could not be composed yet (no sender).
QByteArray partsOf(smtp_mail_t const& mail) {
    // The two lists stay apart, since composing later has to know which recipient came from which.
    QJsonArray to, ccn;
    for (auto const& m : mail.to) to.append(mailboxJson(m));
    for (auto const& m : mail.ccn) ccn.append(mailboxJson(m));
    QJsonObject const o{{QStringLiteral("subject"), mail.subject}, {QStringLiteral("sender"), mailboxJson(mail.sender)},
                        {QStringLiteral("to"), to},           {QStringLiteral("ccn"), ccn},
                        {QStringLiteral("html"), mail.html}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The reverse of partsOf(). Bytes that do not parse give an empty mail; attempt() has
// checkEnvelope() judge the result before it composes anything.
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

// Joins recipients for a log line. With a state, only those in that state are listed, each with
// its last reply in brackets if it has one; without a state all are listed, by address alone.
QString addresses(QVector<smtp_outbox_store_t::recipient_t> const& recipients, QString const& state = QString()) {
    QStringList out;
    for (auto const& r : recipients)
        if (state.isEmpty() || r.state == state)
            out << (r.reply.isEmpty() || state.isEmpty() ? r.address : QStringLiteral("%1 (%2)").arg(r.address, r.reply));
    return out.join(QStringLiteral(", "));
}

// The mail with each mailbox once (smtp_outbox_t::mailboxKey) and, when a
// valid one is left, without the invalid addresses (*invalid, once each).
smtp_mail_t screened(smtp_mail_t const& mail, QStringList* invalid) {
    smtp_mail_t out = mail;
    QSet<QString> seen, seenInvalid;
    bool anyValid = false;
    // The first list is gone through first and both share `seen`, so a mailbox named in both stays
    // in `to` and leaves `ccn`.
    for (auto* list : {&out.to, &out.ccn}) {
        decltype(out.to) kept;
        for (auto const& m : *list) {
            bool const valid = mime_composer_t::isAddrSpec(m.address);
            // Valid addresses are compared by their mailbox key, invalid ones by their exact text.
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
        // The mail goes back as it came, so checkEnvelope() meets the invalid address itself and
        // refuses the hand-over; with the list cleared, no recipient is recorded as dropped
        // besides.
        return mail;
    }
    return out;
}

// The longest sleep of the sender, and the age at which it looks at held entries again under
// unchanged settings.
constexpr qint64 kPollMs = 2000;
constexpr size_t kIntakeBatch = 100;  // hand-overs committed in one transaction at most

} // namespace

// --- the worker ---------------------------------------------------------------------

smtp_outbox_worker_t::smtp_outbox_worker_t(std::shared_ptr<smtp_outbox_t> outbox)
    : outbox_(std::move(outbox)), store_(outbox_->store()) {}

smtp_outbox_worker_t::~smtp_outbox_worker_t() { outbox_->setWake(nullptr); }

// Gives every caller naming the same outbox the same live worker. The key is the path as the
// opened outbox reports it, not the text passed in. Search and insertion happen under one lock, so
// two threads cannot each make a worker for one file; entries whose worker is gone are swept out
// on the way.
std::shared_ptr<smtp_outbox_worker_t> smtp_outbox_worker_t::forFile(QString const& path) {
    std::shared_ptr<smtp_outbox_t> outbox = smtp_outbox_t::open(path);
    std::lock_guard<std::mutex> lock(workersMutex);
    for (auto it = workers->begin(); it != workers->end();)
        it = it->second.expired() ? workers->erase(it) : std::next(it);
    auto found = workers->find(outbox->path());
    // The last owner may let go between the sweep and this point: lock() then gives null, and a
    // new worker takes over the map entry.
    if (found != workers->end())
        if (auto existing = found->second.lock()) return existing;
    std::shared_ptr<smtp_outbox_worker_t> made(new smtp_outbox_worker_t(outbox));
    // The worker owns the outbox, and the outbox keeps this callback: a shared pointer in it would
    // keep both alive for good.
    std::weak_ptr<smtp_outbox_worker_t> const weak = made;
    outbox->setWake([weak] {
        if (auto w = weak.lock()) {
            std::lock_guard<std::mutex> l(w->mutex_);
            // Set under the mutex before notifying: a sender about to sleep checks it first, so
            // the wake-up is not lost.
            w->poked_ = true;
            if (w->senderWanted()) w->startSender();
            w->wake_.notify_all();
        }
    });
    (*workers)[outbox->path()] = made;
    return made;
}

// Tells settings apart without keeping them in the store: an entry held under one hash goes again
// when the settings in force give another. Adding, removing or reordering a field changes every
// hash, so entries held by an earlier build would then look as if their settings had changed.
QByteArray smtp_outbox_worker_t::settingsHash(smtp_settings_t const& s, QByteArray const& salt) {
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(salt);
    QString caFile = qEnvironmentVariable("LIBSMTP_CA_FILE");
    if (caFile.isEmpty()) caFile = s.caFile;
    // A file that does not exist counts as size -1 and time 0, which keeps it apart from an empty
    // file with size 0.
    QFileInfo const ca(caFile);
    // What an attempt depends on; a CA file put in place or replaced counts.
    QStringList const fields{s.host,
                             QString::number(s.port),
                             s.connectionType,
                             s.authMethod,
                             s.user,
                             s.password,
                             caFile,
                             QString::number(ca.exists() ? ca.size() : -1),
                             QString::number(ca.exists() ? ca.lastModified().toMSecsSinceEpoch() : 0),
                             s.clientName,
                             s.sender,
                             s.tokenSource ? QStringLiteral("token source") : QString(),
                             s.tokenSource ? QString::fromLatin1(s.tokenSource->loginIdentity().toHex()) : QString()};
    for (QString const& f : fields) {
        h.addData(f.toUtf8());
        // The zero byte marks where a field ends. Without it the fields "ab", "c" and "a", "bc"
        // would give the same hash.
        h.addData(QByteArray(1, '\0'));
    }
    return h.result();
}

void smtp_outbox_worker_t::releaseMemory() {
    // The store goes first, so what it frees is already free when the heap is trimmed.
    store_->releaseMemory();
    heap_trim_t::release();
}

// The caller holds mutex_, as for startSender(), stopSenderIfIdle() and currentSettings(). Owed
// hand-overs keep the sender going after the last client has detached, so their outcome is still
// reported.
bool smtp_outbox_worker_t::senderWanted() const { return !clients_.empty() || !owed_.empty(); }

void smtp_outbox_worker_t::startSender() {
    if (senderRunning_) return;
    // Set under mutex_ before the thread exists, so a second caller returns above instead of
    // starting another sender.
    senderRunning_ = true;
    // Each sender has its own exit flag: one that is leaving may overlap
    // with the next one started.
    senderExiting_ = std::make_shared<std::atomic<bool>>(false);
    // The captured shared pointer keeps the worker alive until runSender() has returned. The flag
    // is captured as a copy, because senderExiting_ may belong to a successor by the time this
    // thread reads it.
    threads->start("smtp outbox", [self = shared_from_this(), flag = senderExiting_] { self->runSender(flag); },
                   senderExiting_);
}

// Only tells the sender to leave and does not wait for it. senderRunning_ falls at once, so an
// attach() right after this starts a new sender while the old one still finishes its attempt.
void smtp_outbox_worker_t::stopSenderIfIdle() {
    if (senderRunning_ && !senderWanted()) {
        senderRunning_ = false;
        senderExiting_->store(true);
    }
    wake_.notify_all();
}

// Returns the id that post() and detach() take. The new client gets the highest order, so its
// settings become the ones the sender uses for every entry, including those handed over by others.
int smtp_outbox_worker_t::attach(smtp_settings_t const& settings, report_t reporter) {
    std::lock_guard<std::mutex> lock(mutex_);
    int const id = nextClient_++;
    clients_[id] = client_t{settings, std::move(reporter), ++order_};
    // Moves whenever the settings in force may have changed; the sender compares it to know when
    // held entries deserve another look.
    ++generation_;
    poked_ = true;
    startSender();
    wake_.notify_all();
    return id;
}

// Leaves the client's queued jobs and owed hand-overs in place: they carry their own settings and
// handle. Ids are not reused, so reportHandOver() later finds no reporter under this one, and
// never a different client's.
void smtp_outbox_worker_t::detach(int client) {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.erase(client);
    ++generation_;
    stopSenderIfIdle();
}

// Only queues the mail. A refusal, too, comes later, from the intake thread, through the handle
// and the client's reporter.
void smtp_outbox_worker_t::post(int client, smtp_settings_t settings, smtp_mail_t mail,
                                std::shared_ptr<smtp_submission_t> handle) {
    // Counted before the job can be seen: counted later, a waitForAll() in between could return
    // with this mail still queued. The count comes back when the hand-over is refused, held, sent
    // without the outbox, or has its first attempt reported.
    threads->changePending(1);
    std::lock_guard<std::mutex> lock(mutex_);
    auto c = clients_.find(client);
    // A client already detached can still post: its job goes out of the queue like any other, but
    // its settings do not become the current ones.
    if (c != clients_.end()) {
        c->second.settings = settings;
        c->second.order = ++order_;
        ++generation_;
    }
    // Drawn under the same lock as the push below, so numbers rise in the order of this queue, and
    // the handle knows its number before the intake thread can touch the job.
    qint64 const number = smtp_delivery_monitor_t::nextHandOver();
    smtp_reports_t::numbered(handle.get(), number);
    jobs_.push_back({number, client, std::move(settings), std::move(mail), std::move(handle)});
    // A running intake needs no signal: it looks at jobs_ under mutex_ once more before it leaves.
    if (intakeRunning_) return;
    intakeRunning_ = true;
    intakeExiting_ = std::make_shared<std::atomic<bool>>(false);
    threads->start("smtp intake", [self = shared_from_this(), flag = intakeExiting_] { self->runIntake(flag); },
                   intakeExiting_);
}

// Picks the client that attached or posted last: with orders 3, 7 and 5 the one with 7. Without
// clients the oldest owed hand-over lends its settings. Returns false, with *out untouched,
// exactly when senderWanted() is false.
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

// Brings a hand-over's outcome to its handle and, if the client is still attached, to its
// reporter. The callback takes mutex_ itself, so it is called without that lock.
void smtp_outbox_worker_t::reportHandOver(int client, smtp_submission_t* handle, smtp_outcome_t const& o,
                                          smtp_delivery_report_t const& report) {
    smtp_reports_t::finished(handle, o, report,
                             [this, client](smtp_outcome_t const& outcome) {
                                 // Held while the reporter runs, so once detach() has returned,
                                 // that client's reporter is not called any more. In turn a
                                 // reporter must not call attach(), post() or detach() on this
                                 // worker: the mutex is not recursive.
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
        // A burst is cut into turns: 250 jobs waiting at once become batches of 100, 100 and 50.
        std::vector<job_t> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // What waits now is committed together: one write to the disk.
            while (!jobs_.empty() && batch.size() < kIntakeBatch) {
                batch.push_back(std::move(jobs_.front()));
                jobs_.pop_front();
            }
            // Seeing the queue empty and clearing intakeRunning_ happen under one lock. A post()
            // comes either before, and its job is taken here, or after, and starts a new thread;
            // no job is left without one.
            if (batch.empty()) {
                intakeRunning_ = false;
                exiting->store(true);
            }
        }
        // After a burst, what the queue and the composed messages held goes
        // back to the system before the last hand-overs count as through.
        if (batch.empty() && handled >= heap_trim_t::kAfterMessages) releaseMemory();
        // Runs one turn behind: it gives back the counts of the batch before, and 0 on the first
        // turn. For the last batch the exit flag is already set by now.
        threads->changePending(-over);
        if (batch.empty()) return;
        handled += long(batch.size());
        over = intake(batch);
    }
}

namespace {
// One hand-over on its way into the outbox.
struct prepared_t {
    bool refused = false;
    smtp_outcome_t refusal;       // when refused
    // Not a refusal: the hand-over is kept as held, with its parts in place of a message.
    bool noSender = false;
    QString noSenderText;
    QString sender;
    QStringList recipients;
    QByteArray message;
    smtp_outbox_store_t::entry_t entry;
    qint64 id = 0;
};
} // namespace

// Takes the batch through three passes over the same index: check and compose, commit all at once,
// report. Returns the number of pending counts that are through. Hand-overs that are now owed are
// not among them; complete() or checkOwed() gives theirs back.
long smtp_outbox_worker_t::intake(std::vector<job_t>& batch) {
    long over = 0;
    // Ends a hand-over on this thread, hence the ++over. An id of 0 means it is not in the outbox,
    // and the report then names no outbox file either.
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
    smtp_outbox_t::retrySchedule(&first, &longest, &lifetime);
    for (size_t k = 0; k < batch.size(); ++k) {
        job_t& job = batch[k];
        prepared_t& p = prepared[k];
        smtp_settings_t const& s = job.settings;
        QString err;
        QStringList invalid;
        // Written back into the job, so the check, the composed message and the stored parts all
        // work on the same recipients.
        job.mail = screened(job.mail, &invalid);
        int v = smtp_transfer_t::checkSettings(s, &err);
        if (v == E::NoError) {
            v = smtp_transfer_t::checkEnvelope(s, job.mail, &p.sender, &p.recipients, &err);
            p.noSender = v == E::MissingSender;
            p.noSenderText = err;
            if (p.noSender) {
                // Kept with its parts until a sender exists; its recipients
                // must still be valid now.
                smtp_settings_t probe = s;
                probe.sender = QStringLiteral("probe@example.invalid");
                v = smtp_transfer_t::checkEnvelope(probe, job.mail, nullptr, &p.recipients, &err);
                p.sender.clear();
            }
        }
        // One reading of the clock serves as accepted time, message date, first due time and start
        // of the lifetime, so they cannot disagree.
        qint64 const now = QDateTime::currentMSecsSinceEpoch();
        // Made even without a sender: the id is stored with the entry, and attempt() composes with
        // it later.
        QByteArray const messageId = mime_composer_t::newMessageId(p.sender);
        if (v == E::NoError && !p.noSender &&
            !mime_composer_t::composeMessage(job.mail, p.sender, QDateTime::fromMSecsSinceEpoch(now), messageId,
                                             &p.message, &err))
            v = E::InternalError;
        // A refused hand-over stays out of `keep` but holds its place in `prepared`, so the last
        // pass can still report it in its turn.
        if (v != E::NoError) {
            p.refused = true;
            p.refusal = refusal(v, err);
            continue;
        }
        smtp_outbox_store_t::entry_t& e = p.entry;
        e.acceptedMs = now;
        e.subject = job.mail.subject;
        e.sender = p.sender;
        e.messageId = messageId;
        e.message = p.message;
        if (p.noSender) e.parts = partsOf(job.mail);
        e.size = p.noSender ? e.parts.size() : p.message.size();
        e.state = p.noSender ? QStringLiteral("held") : QStringLiteral("pending");
        // A held entry has no due time; it waits for releaseHeld(), not for the clock.
        e.nextMs = p.noSender ? 0 : now;
        e.expiresMs = now + lifetime;
        // The schedule travels with the entry: attempt() uses these stored values, so changing the
        // schedule later does not alter the retries of mail already kept.
        e.retryFirstMs = first;
        e.retryMaxMs = longest;
        if (p.noSender) {
            e.error = E::MissingSender;
            e.reason = p.noSenderText;
            e.holdHash = settingsHash(s, store_->salt());
        }
        for (QString const& r : p.recipients) e.recipients.push_back({r, QStringLiteral("pending"), 0, QString()});
        // Recorded as failed from the start: attempt() builds its envelope from pending
        // recipients, so these stay visible in the entry but are not sent to.
        for (QString const& r : invalid) {
            logLine(QStringLiteral("notification \"%1\": recipient %2 dropped, invalid address").arg(e.subject, r), 2,
                    "smtp_outbox", __LINE__);
            e.recipients.push_back({r, QStringLiteral("failed"), 0, QStringLiteral("invalid address")});
        }
        keep.push_back(e);
    }

    QVector<qint64> ids;
    QVector<smtp_outbox_store_t::entry_t> givenUp;
    QString err;
    bool kept = false;
    if (!keep.isEmpty()) {
        // Committed and owed as one step for the sender: an entry it claims
        // the moment it is on disk is known as owed to its hand-over, so its
        // first attempt reports to it (with the attempt's own words).
        std::lock_guard<std::mutex> handOver(handOverMutex_);
        // A closed store gets one try at reopening. If that fails, or the commit does, `kept`
        // stays false, err says why, and the last pass sends without the outbox.
        if (store_->isOpen() || outbox_->reopen())
            kept = store_->acceptAll(keep, QDateTime::currentMSecsSinceEpoch(), &ids, &givenUp, &err);
        else
            err = outbox_->lastError();
        if (kept) {
            std::vector<smtp_delivery_report_t> accepted;
            {
                // ids runs parallel to `keep`, not to `batch`. If B is refused among A, B and C,
                // ids has two values: A takes index 0, B is skipped, C takes index 1. A held
                // hand-over uses up its id as well, so the id is taken before the sender test.
                int at = 0;
                // Taken inside handOverMutex_, in the same order as in attempt(); the opposite
                // order anywhere could deadlock the two threads.
                std::lock_guard<std::mutex> lock(mutex_);
                for (size_t k = 0; k < batch.size(); ++k) {
                    if (prepared[k].refused) continue;
                    qint64 const id = ids.value(at++);
                    // Held ones are not owed: the last pass reports their outcome at once.
                    if (prepared[k].noSender) continue;
                    owed_.push_back({id, batch[k].client, batch[k].settings, batch[k].number, batch[k].handle});
                    accepted.push_back(acceptedReport(outbox_->path(), id, batch[k].number));
                }
            }
            // Still in the step: committed reaches the handle before anything of its attempt.
            for (size_t k = 0, at = 0; k < batch.size() && at < accepted.size(); ++k)
                if (!prepared[k].refused && !prepared[k].noSender)
                    smtp_reports_t::committed(batch[k].handle.get(), accepted[at++]);
        }
    }
    for (auto const& g : givenUp) {
        logLine(QStringLiteral("notification \"%1\" to %2 failed: given up to make room, the outbox is full")
                    .arg(g.subject, addresses(g.recipients)),
                2, "smtp_outbox", __LINE__);
        emit outbox_->changed(g.id, QStringLiteral("failed"));
    }
    // Walks through ids as `at` did above, moving on only for hand-overs that were kept.
    int next = 0;
    bool owedAny = false;
    for (size_t k = 0; k < batch.size(); ++k) {
        job_t const& job = batch[k];
        prepared_t& p = prepared[k];
        if (p.refused) {
            report(job, p.refusal, 0, QString(), QString());
            continue;
        }
        // The commit holds for the batch as a whole, so each mail in it that was not refused is
        // sent here, one after the other on the intake thread. That is its single attempt: no
        // entry exists to retry from. Without a sender nothing can be sent, and MissingSender is
        // reported instead.
        if (!kept) {
            // Degrade, never drop: sent at once, without the outbox.
            logLine(QStringLiteral("outbox %1 cannot keep the notification \"%2\" (%3): it is sent at once and not kept")
                        .arg(outbox_->path(), job.mail.subject, err),
                    2, "smtp_outbox", __LINE__);
            smtp_outcome_t const o = p.noSender ? refusal(E::MissingSender, p.noSenderText)
                                                : smtp_transfer_t(job.settings, smtp_transfer_t::reuse_t::pooled)
                                                      .sendMessage(p.sender, p.recipients, p.message);
            report(job, o, 0, QString(), QString());
            continue;
        }
        p.id = ids.value(next++);
        emit outbox_->changed(p.id, p.entry.state);
        if (p.noSender) {
            logLine(QStringLiteral("outbox entry %1 held until the settings change: %2").arg(p.id).arg(p.noSenderText),
                    3, "smtp_outbox", __LINE__);
            // This is the only outcome the client and handle get for it. When a later change of
            // settings releases the entry, its attempts are not owed to anyone and are reported as
            // retries.
            report(job, refusal(E::MissingSender, p.noSenderText), p.id, p.entry.state, p.noSenderText);
            continue;
        }
        owedAny = true;  // owed and reported committed since it was committed (above)
    }
    // One wake-up for the whole batch. The last client may have detached meanwhile and the sender
    // left, so it is started again if need be.
    if (owedAny) {
        std::lock_guard<std::mutex> lock(mutex_);
        poked_ = true;
        startSender();
        wake_.notify_all();
    }
    return over;
}

// --- sender ---------------------------------------------------------------------------

void smtp_outbox_worker_t::releaseHeld(smtp_settings_t const& settings) {
    // Worked out before mutex_ is taken, since it looks at the CA file on disk.
    QByteArray const hash = settingsHash(settings, store_->salt());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The same settings as at the last look have nothing to release, so the store is left
        // alone.
        if (hash == currentHash_) return;
        // A copy of its own: a sender that is leaving may overlap the next.
        currentHash_ = QByteArray(hash.constData(), hash.size());
    }
    QString err;
    QVector<qint64> const ids = store_->release(hash, false, QDateTime::currentMSecsSinceEpoch(), &err);
    for (qint64 id : ids) {
        logLine(QStringLiteral("outbox entry %1 released: the settings changed").arg(id), 4, "smtp_outbox", __LINE__);
        emit outbox_->changed(id, QStringLiteral("pending"));
    }
}

void smtp_outbox_worker_t::runSender(std::shared_ptr<std::atomic<bool>> const& exiting) {
    // Each turn records the previous attempt and claims the next due entry in one store call,
    // sends it, and goes round again; with nothing due it sleeps. Between turns a result exists
    // only in `last`, so a way out of this loop has to record it first.
    long release = 0;  // counts of finished attempts, released after the exit is decided
    QString lastError;
    QByteArray hashedFor;       // the settings generation the held entries were last released for
    qint64 hashedAt = 0;
    attempt_t last;             // the last attempt, recorded with the next claim
    // Attempts since the memory was last handed back; starts full so that
    // what opening the file left goes back too, once, when first idle.
    long attempts = heap_trim_t::kAfterMessages;
    for (;;) {
        smtp_settings_t settings;
        bool have = false;
        qint64 generation = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Does not retire while an attempt is unrecorded. Once told to leave, it keeps off
            // senderRunning_ and poked_ altogether, as they may already serve the next sender.
            if (!exiting->load() && !last.valid) stopSenderIfIdle();
            if (!exiting->load()) {
                have = currentSettings(&settings);
                generation = generation_;
                // Cleared before the store is read: a wake-up from here on sets it again and the
                // wait at the end returns at once. Cleared after reading, a new entry could go
                // unnoticed until the next poll.
                poked_ = false;
            }
        }
        // Told to leave while an attempt was under way: its result is recorded without claiming
        // another entry.
        if (exiting->load() && last.valid) {
            QString err;
            bool const ours = store_->finish(last.finish, &err);
            release += complete(last, ours, err);
            last = attempt_t();
        }
        // complete() has reported these outcomes already, so whoever waits for the count to fall
        // finds the observers called.
        threads->changePending(-release);
        release = 0;
        if (exiting->load()) return;
        if (!have) continue;  // cannot be: wanted means a client or an owed hand-over

        qint64 const now = QDateTime::currentMSecsSinceEpoch();
        qint64 wake = 0;
        if (store_->isOpen() || outbox_->reopen()) {
            // Held entries caused under other settings go again; looked at
            // when the settings change, and at least every poll (a CA file
            // put in place counts).
            QByteArray const key = QByteArray::number(generation);
            // The last test covers a clock that was set back, which would otherwise put off the
            // next look until it had caught up.
            if (key != hashedFor || now - hashedAt >= kPollMs || now < hashedAt) {
                releaseHeld(settings);
                hashedFor = key;
                hashedAt = now;
            }
            int const rate = smtp_outbox_t::rate();
            // Turns attempts per minute into the spacing between them: a rate of 30 gives 2000 ms,
            // and 0 or less gives no spacing.
            qint64 const interval = rate > 0 ? 60000 / rate : 0;
            qint64 const lease = smtp_outbox_store_t::leaseFor(settings.totalSeconds);
            smtp_outbox_store_t::claim_t claim;
            QVector<smtp_outbox_store_t::entry_t> expired;
            QString err;
            bool ours = false;
            threads->changePending(1);  // an attempt may start: waited for by waitForAll()
            bool const ok = store_->finishAndClaim(last.valid ? &last.finish : nullptr, &ours, now,
                                                   smtp_outbox_store_t::owner_t::self(), lease, interval, &claim,
                                                   &expired, &err);
            if (last.valid) {
                release += complete(last, ok && ours, err);
                last = attempt_t();
            }
            for (auto const& x : expired) {
                logLine(QStringLiteral("notification \"%1\" to %2 failed: %3")
                            .arg(x.subject, addresses(x.recipients, QStringLiteral("pending")), x.reason),
                        2, "smtp_outbox", __LINE__);
                emit outbox_->changed(x.id, QStringLiteral("failed"));
            }
            if (ok && claim.found) {
                emit outbox_->changed(claim.entry.id, QStringLiteral("sending"));
                ++attempts;
                last = attempt(std::move(claim.entry), settings);
                continue;  // its count is released once it is recorded
            }
            // Nothing was claimed, so the count added before the claim goes back. For a claimed
            // entry it stays until complete() returns it on a later turn.
            threads->changePending(-1);
            // The loop comes by at every poll, so a lasting error is logged once and again only
            // when its text changes or after a success.
            if (!ok && err != lastError) {
                logLine(QStringLiteral("outbox %1 cannot be read: %2").arg(outbox_->path(), err), 3, "smtp_outbox",
                        __LINE__);
            }
            lastError = ok ? QString() : err;
            wake = claim.wakeMs;
            if (claim.rateMs > 0)
                if (auto const observer = settings.transcript ? settings.transcript : smtp_transcript_t::installed())
                    observer->waitingForRate(claim.rateMs);
            release += checkOwed();
            // Goes round at once, not after a sleep: the counts are given back at the top, and the
            // sender can leave if nothing else is owed.
            if (release) continue;
        }
        // Reached only on a turn without a claim, so a burst is not slowed down by trimming.
        if (attempts >= heap_trim_t::kAfterMessages) {
            releaseMemory();
            attempts = 0;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // The due time is wall-clock time, so only the distance to it is put on the steady clock.
        // Due in 500 ms sleeps 500 ms, overdue does not sleep, and due in ten minutes sleeps 2000
        // ms and looks again, which also finds changes nobody signalled.
        qint64 const left = wake > 0 ? std::max<qint64>(wake - QDateTime::currentMSecsSinceEpoch(), 0) : kPollMs;
        auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(left, kPollMs));
        wake_.wait_until(lock, until, [&] { return poked_ || exiting->load() || !senderWanted(); });
    }
}

// Makes one attempt and works out what follows, but leaves recording and reporting to the next
// turn. The transfer runs without mutex_, so clients can attach, post and detach meanwhile.
smtp_outbox_worker_t::attempt_t smtp_outbox_worker_t::attempt(smtp_outbox_store_t::entry_t entry,
                                                              smtp_settings_t const& settings) {
    attempt_t a;
    a.valid = true;
    {
        std::lock_guard<std::mutex> handOver(handOverMutex_);  // a hand-over being committed is owed first
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied out, as the list may change once the lock is gone. An entry not found here is a
        // retry or was not handed over through this worker's present run, and has no client or
        // handle to answer to.
        for (owed_t const& o : owed_)
            if (o.id == entry.id) {
                a.owed = true;
                a.client = o.client;
                a.number = o.number;
                a.handle = o.handle;
            }
    }
    // Whoever was delivered or failed in an earlier attempt is left out. The order is that of the
    // entry, on which decide() relies when it matches the replies.
    QStringList envelope;
    for (auto const& r : entry.recipients)
        if (r.state == QLatin1String("pending")) envelope << r.address;

    smtp_outcome_t o;
    bool ready = !entry.message.isEmpty();
    if (!ready) {
        // Held for a missing sender: composed now, with its accepted time and Message-ID.
        smtp_mail_t const mail = mailFrom(entry.parts);
        QString sender, err;
        // Checked against the settings in force now. If they still give no sender, the outcome is
        // MissingSender and the policy holds the entry again without any transfer.
        int v = smtp_transfer_t::checkEnvelope(settings, mail, &sender, nullptr, &err);
        QByteArray message;
        if (v == E::NoError &&
            !mime_composer_t::composeMessage(mail, sender, QDateTime::fromMSecsSinceEpoch(entry.acceptedMs),
                                             entry.messageId, &message, &err))
            v = E::InternalError;
        // Stored before it is sent, so a retry sends this same message and does not compose
        // another.
        if (v == E::NoError && store_->storeComposed(entry.id, sender, message, &err)) {
            entry.sender = sender;
            entry.message = message;
            ready = true;
        } else {
            // v is still NoError when storing was what failed; that becomes InternalError, which
            // the policy retries.
            o = refusal(v == E::NoError ? E::InternalError : v, err);
        }
    }
    // Pooled, as the worker's: a burst goes out on one kept connection.
    if (ready)
        o = smtp_transfer_t(settings, smtp_transfer_t::reuse_t::pooled).sendMessage(entry.sender, envelope, entry.message);

    // Read after the transfer, so a retry delay counts from the end of the attempt, however long
    // it took.
    qint64 const now = QDateTime::currentMSecsSinceEpoch();
    smtp_outbox_policy_t::input_t in;
    in.outcome = o;
    in.recipients = entry.recipients;
    in.attempts = entry.attempts;
    in.nowMs = now;
    in.expiresMs = entry.expiresMs;
    in.retryFirstMs = entry.retryFirstMs;
    in.retryMaxMs = entry.retryMaxMs;
    // generateDouble() gives 0 up to but not including 1, so the jitter runs from -1 to just under
    // 1. A first delay of 30000 ms thus falls between 24000 and 36000 ms, which spreads out
    // entries that failed together.
    in.jitter = QRandomGenerator::global()->generateDouble() * 2 - 1;
    a.finish.id = entry.id;
    a.finish.owner = smtp_outbox_store_t::owner_t::self();
    a.finish.decision = smtp_outbox_policy_t::decide(in);
    a.finish.error = o.value;
    a.finish.reply = o.reply;
    if (a.finish.decision.next == smtp_outbox_policy_t::next_t::held)
        a.finish.holdHash = settingsHash(settings, store_->salt());
    a.finish.nowMs = now;
    a.finish.settingsHash = settingsHash(settings, store_->salt());  // back at once after an outage
    a.outcome = o;
    // complete() needs neither, and `a` lives on into the next turn, so a large mail is let go
    // here.
    entry.message.clear();
    entry.parts.clear();
    a.entry = std::move(entry);
    return a;
}

// Logs and reports an attempt after the store was asked to record it; `ours` is false when the
// result was not recorded as this process's own. Returns the counts to give back: 1 for the
// attempt, added before its claim, and 1 more for an owed hand-over, added in post().
long smtp_outbox_worker_t::complete(attempt_t const& a, bool ours, QString const& err) {
    smtp_outbox_store_t::entry_t const& entry = a.entry;
    smtp_outcome_t const& o = a.outcome;
    smtp_outbox_policy_t::decision_t const& d = a.finish.decision;
    // The log: each failed attempt, then what happens next.
    if (a.owed)
        logDeliveryFailed(o);
    else if (o.value != E::NoError)
        logLine(QStringLiteral("outbox entry %1: attempt %2 failed [%3] %4")
                    .arg(entry.id).arg(entry.attempts).arg(o.value).arg(o.message),
                4, "smtp_outbox", __LINE__);
    QString state = d.state;
    // Dropped during its attempt: the attempt's own outcome still stands
    // (the server may have taken the message), reported as "dropped".
    bool deliveredNow = false;
    QString droppedWhy;
    if (!ours) {
        state = QStringLiteral("dropped");
        // decide() keeps the order of the recipients, so index i is the same one before and after.
        // Only a recipient delivered by this very attempt counts; one delivered earlier does not
        // make the report ok.
        for (int i = 0; i < d.recipients.size() && i < entry.recipients.size(); ++i)
            deliveredNow = deliveredNow || (d.recipients[i].state == QLatin1String("delivered") &&
                                            entry.recipients[i].state != QLatin1String("delivered"));
        smtp_outbox_store_t::entry_t still;
        QString ignored;
        droppedWhy = store_->get(entry.id, &still, &ignored)
                         ? QStringLiteral("taken over by another process during its attempt")
                         : QStringLiteral("dropped from the outbox during its attempt");
        logLine(QStringLiteral("outbox entry %1: %2 (%3)").arg(entry.id).arg(droppedWhy, err), 4, "smtp_outbox", __LINE__);
    } else {
        // Recipients that failed in an earlier attempt were logged then: if A failed before and B
        // fails now, only B is named.
        QVector<smtp_outbox_store_t::recipient_t> newlyFailed;
        for (int i = 0; i < d.recipients.size() && i < entry.recipients.size(); ++i)
            if (d.recipients[i].state == QLatin1String("failed") && entry.recipients[i].state != QLatin1String("failed"))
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
        // Takes both final states, but only delivery is logged here; the recipients of a failure
        // were named above.
        default:
            if (d.state == QLatin1String("delivered"))
                logLine(QStringLiteral("outbox entry %1 delivered to %2")
                            .arg(entry.id)
                            .arg(addresses(d.recipients, QStringLiteral("delivered"))),
                        5, "smtp_outbox", __LINE__);
            break;
        }
    }
    emit outbox_->changed(entry.id, state);

    smtp_delivery_report_t report;
    report.outbox = outbox_->path();
    report.outboxId = entry.id;
    report.handOver = a.owed;
    report.state = state;
    report.ok = ours ? o.ok : deliveredNow;
    report.errorValue = o.value;
    report.errorMessage = o.message;
    report.reason = ours ? d.reason : droppedWhy;
    report.handOverNumber = a.number;
    // Reported to observers without a client or handle, and only the attempt's own count goes
    // back.
    if (!a.owed) {
        smtp_reports_t::retried(report);
        return 1;
    }
    reportHandOver(a.client, a.handle.get(), o, report);
    // The owed record goes only after the report: while it is listed senderWanted() stays true, so
    // the sender is not told to leave before the hand-over has its answer. The lock starts here
    // because reportHandOver() takes it itself.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = owed_.begin(); it != owed_.end(); ++it)
        if (it->id == entry.id) {
            owed_.erase(it);
            break;
        }
    return 2;
}

// Settles owed hand-overs whose first attempt will not come from this sender. Without it their
// counts would never come back, and waitForAll() would wait for them in vain. Returns the number
// settled.
long smtp_outbox_worker_t::checkOwed() {
    std::vector<owed_t> owed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Works on a copy, since the store calls and reportHandOver() below run without mutex_.
        owed = owed_;
    }
    long released = 0;
    for (owed_t const& w : owed) {
        smtp_outbox_store_t::entry_t e;
        QString err;
        bool const exists = store_->get(w.id, &e, &err);
        // Still open: 0 attempts means it waits its turn, "sending" that an attempt is under way.
        // Anything else, even "pending" after a failed attempt, ends the hand-over with what that
        // attempt left in the entry.
        if (exists && (e.attempts == 0 || e.state == QLatin1String("sending"))) continue;
        // Attempted by another process, or dropped before its first attempt.
        smtp_outcome_t o;
        smtp_delivery_report_t report;
        report.outbox = outbox_->path();
        report.outboxId = w.id;
        report.handOver = true;
        report.handOverNumber = w.number;
        if (exists) {
            o.ok = e.state == QLatin1String("delivered");
            o.value = e.error;
            o.message = e.reason;
            report.state = e.state;
            report.reason = e.reason;
        } else {
            o = refusal(E::InternalError, QStringLiteral("dropped from the outbox before its first attempt"));
            report.state = QStringLiteral("dropped");
            report.reason = o.message;
        }
        report.ok = o.ok;
        report.errorValue = o.value;
        report.errorMessage = o.message;
        reportHandOver(w.client, w.handle.get(), o, report);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = owed_.begin(); it != owed_.end(); ++it)
            if (it->id == w.id) {
                owed_.erase(it);
                // One count each, the one from post(): no attempt was made here, unlike in
                // complete(), which gives back 2 for an owed hand-over.
                ++released;
                break;
            }
    }
    return released;
}

// Waits for the outbox workers of the whole process, not for one file, since they all share the
// same count.
bool smtp_outbox_worker_t::waitForAll(int timeoutMs) { return threads->waitForAll(timeoutMs); }
