#pragma once
// Private: the threads of one outbox file in one runtime (one worker per
// file and runtime, shared by every client of the runtime given that file;
// its threads, schedule, send rate, transcript observer and monitors are
// the runtime's).
//
// Intake thread (exists while hand-overs wait): checks the settings and the
// envelope (InvalidSettings, NoRecipients, an invalid sender or no valid
// recipient: refused, nothing kept; an invalid recipient among valid ones is
// dropped with a level-2 line and kept as failed, "invalid address"; the
// same mailbox twice goes once, smtp_outbox_t::mailboxKey), composes the message once, commits it to the outbox and hands it to
// the sender; a notification without a sender is kept held with its parts.
// What waits is committed together (at most 100 in one transaction), so a
// burst costs one write to the disk, not one each. Committing never waits
// for a transfer, so a hand-over is on disk within milliseconds even while a
// slow server holds the sender.
//
// Sender thread (exists while a client is attached or a first attempt is
// owed): claims due entries one at a time (first attempts before retries,
// each in the order of acceptance; see the store's claim), at the
// rate set, sends them with the settings of the most recently attached or
// updated live client (with none left, those of the hand-over), records the
// policy's decision, and sleeps until the next due time, a hand-over, a
// change of settings or a flush (waking at least every 2 s to see entries
// other processes made due).
//
// Reports (through smtp_reports_t): a hand-over's commit goes to its handle
// and the accept observers before the sender can attempt it; its first
// attempt (or refusal, or hold) to its handle, its client's reporter (called
// under the worker's lock: it must only post), to
// smtp_delivery_monitor_t::reported() and ::finished(); every other attempt
// only to ::reported().

#include "heap_trim_t.h"
#include "smtp_delivery_monitor_t.h"
#include "smtp_mail_t.h"
#include "smtp_outcome_t.h"
#include "smtp_outbox_store_t.h"
#include "smtp_settings_t.h"
#include "smtp_submission_t.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class smtp_outbox_t;
class smtp_runtime_core_t;
class worker_threads_t;

class smtp_outbox_worker_t : public std::enable_shared_from_this<smtp_outbox_worker_t> {
public:
    using report_t = std::function<void(smtp_outcome_t const&)>;

    // The worker of the file in the runtime (null: the default one); opens
    // the outbox (which may fail: then every hand-over is sent at once
    // without it).
    static std::shared_ptr<smtp_outbox_worker_t> forFile(
        QString const& path, std::shared_ptr<smtp_runtime_core_t> runtime = nullptr);
    ~smtp_outbox_worker_t();

    std::shared_ptr<smtp_outbox_t> outbox() const { return outbox_; }

    // A live client with its settings: they become the current ones, held
    // entries caused under other settings are released and due entries go
    // out. Returns the client's handle.
    int attach(smtp_settings_t const& settings, report_t reporter);
    void detach(int client);
    // Every client let go (the runtime's end): the sender leaves once no
    // first attempt is owed.
    void detachAll();
    // Hands a notification over; the settings are the client's of the moment
    // and become the current ones.
    // The handle gets the hand-over's number now, and its reports.
    void post(int client, smtp_settings_t settings, smtp_mail_t mail, std::shared_ptr<smtp_submission_t> handle);

    // The salted hash that identifies settings in the file (never logged).
    static QByteArray settingsHash(smtp_settings_t const& settings, QByteArray const& salt);

    // Hand-overs not yet through their first attempt, and attempts running,
    // in every outbox worker of the default runtime.
    static bool waitForAll(int timeoutMs);

private:
    smtp_outbox_worker_t(std::shared_ptr<smtp_outbox_t> outbox, std::shared_ptr<smtp_runtime_core_t> runtime);

    struct job_t {
        qint64 number = 0;  // smtp_delivery_monitor_t::handOvers()
        int client = 0;
        smtp_settings_t settings;
        smtp_mail_t mail;
        std::shared_ptr<smtp_submission_t> handle;
    };
    struct client_t {
        smtp_settings_t settings;
        report_t reporter;
        qint64 order = 0;
    };
    struct owed_t {  // a first attempt owed to a hand-over
        qint64 id = 0;
        int client = 0;
        smtp_settings_t settings;
        qint64 number = 0;  // the hand-over's number
        std::shared_ptr<smtp_submission_t> handle;
    };

    void runIntake(std::shared_ptr<std::atomic<bool>> const& exiting);
    void runSender(std::shared_ptr<std::atomic<bool>> const& exiting);
    // Checks, composes and commits the hand-overs (one transaction); returns
    // how many are through (refused, sent without the outbox, or held); the
    // others' first attempts are owed to the sender.
    long intake(std::vector<job_t>& batch);
    // The steps of intake(): one hand-over checked, screened and composed
    // into its entry (false: refused, *p says why); the kept ones committed
    // in one transaction and owed to their hand-overs (false, *err: the
    // outbox cannot keep them); one kept for its first attempt, reported.
    struct prepared_t;
    bool prepare(job_t& job, prepared_t* p, qint64 first, qint64 longest, qint64 lifetime);
    bool commit(std::vector<job_t> const& batch, std::vector<prepared_t> const& prepared,
        QVector<smtp_outbox_store_t::entry_t> const& keep, QVector<qint64>* ids, QString* err);
    void reportAccepted(job_t const& job, qint64 id);
    // Under mutex_: the settings to send with now; false when none.
    bool currentSettings(smtp_settings_t* out) const;
    void releaseHeld(smtp_settings_t const& settings);
    // One attempt of a claimed entry: sent and decided; recorded with the
    // next claim (one transaction), then completed.
    struct attempt_t {
        bool valid = false;
        bool owed = false;  // the first attempt owed to a hand-over
        int client = 0;
        qint64 number = 0;                          // owed: the hand-over's number
        std::shared_ptr<smtp_submission_t> handle;  // owed: the hand-over's
        smtp_outbox_store_t::entry_t entry;         // as claimed (without its bytes)
        smtp_outcome_t outcome;
        smtp_outbox_store_t::finish_t finish;
    };
    attempt_t attempt(smtp_outbox_store_t::entry_t entry, smtp_settings_t const& settings);
    // What the sender thread carries from one pass to the next.
    struct sender_t {
        long release = 0;      // counts of finished attempts, released after the exit is decided
        QString lastError;     // the last error reading the file (logged once)
        QByteArray hashedFor;  // the settings generation the held entries were last released for
        qint64 hashedAt = 0;
        attempt_t last;  // the last attempt, recorded with the next claim
        // Attempts since the memory was last handed back; starts full so that
        // what opening the file left goes back too, once, when first idle.
        long attempts = heap_trim_t::kAfterMessages;
    };
    // One look into the open file: held entries released when the settings
    // changed, the last attempt recorded with the next claim (one
    // transaction), the claimed one attempted. True when the sender goes on
    // at once (an attempt made, or counts to release); else *wake is when
    // something may be due next (0: a poll).
    bool senderPass(sender_t* sender, smtp_settings_t const& settings, qint64 generation, qint64 now, qint64* wake);
    // Logs and reports a recorded attempt; returns the counts it releases.
    long complete(attempt_t const& a, bool ours, QString const& err);
    // First attempts owed that another process made (or that were dropped); returns how many.
    long checkOwed();
    // Reports a first attempt (or a refusal, or a hold) to its handle, its
    // client and the monitor.
    void reportHandOver(
        int client, smtp_submission_t* handle, smtp_outcome_t const& o, smtp_delivery_report_t const& report);
    // After a burst (heap_trim_t::kAfterMessages or more): the store's page
    // cache and the C library's free pages go back to the system, so an idle
    // panel process does not stay as large as its largest burst made it.
    void releaseMemory();
    bool senderWanted() const;  // under mutex_
    void startSender();         // under mutex_
    void stopSenderIfIdle();    // under mutex_: marks the sender to leave when nothing wants it

    std::shared_ptr<smtp_runtime_core_t> const runtime_;
    worker_threads_t* const threads_;  // the runtime's outbox threads
    std::shared_ptr<smtp_outbox_t> outbox_;
    std::shared_ptr<smtp_outbox_store_t> store_;

    mutable std::mutex mutex_;
    // Held by the intake from a batch's commit until its entries are owed,
    // and by the sender while it looks whether a claimed entry is owed.
    std::mutex handOverMutex_;
    std::condition_variable wake_;
    std::deque<job_t> jobs_;
    std::map<int, client_t> clients_;
    std::vector<owed_t> owed_;
    int nextClient_ = 1;
    qint64 order_ = 0;
    qint64 generation_ = 0;  // raised whenever a client's settings may have changed
    QByteArray currentHash_;
    bool intakeRunning_ = false;
    bool senderRunning_ = false;
    bool poked_ = false;
    std::shared_ptr<std::atomic<bool>> senderExiting_;  // the running sender's exit flag
    std::shared_ptr<std::atomic<bool>> intakeExiting_;
};
