#pragma once
// The outbox: a durable queue of notifications in its own SQLite file, so
// that none is lost to a server that is down, a 4xx reply, a time-out, a
// dropped connection or a restart of the host (RFC 5321 4.5.4.1).
//
// Who uses it: a client given an outbox file (smtp_client_t::setOutbox; the
// engine gives its client "<database file>.outbox", or the file named with
// setDefaultFile) keeps every notification it gets through a signal there
// before the first attempt: the complete message as composed once (the same
// Date and Message-ID on every attempt), the envelope sender, the time it
// was accepted, every recipient with its own state and last reply, the
// attempts, the next attempt time, the last error value and reply. The
// blocking direct call and test() never use the outbox.
//
// What an attempt's outcome does to an entry and to each of its recipients
// (delivered, retried, held, failed; a notification refused at hand-over is
// not kept) is the outcome table in smtp_outbox_policy_t.h, the one place it
// is written (a private header of the source tree; the README links it).
// Retries: after 30 s, then doubling with +-20 % jitter, at most 15 minutes
// apart; given up after a lifetime of 24 hours (setRetrySchedule). Each
// notification keeps the schedule it was accepted with. A notification given
// up on, or failed, is logged once at level 2 with its subject, recipients
// and reason. Delivered and failed ones are kept 7 days for status, without
// their message, then removed.
//
// Bounds: at most 1,000 notifications and 64 MiB wait; when full, the oldest
// waiting one is given up (logged) to make room. Rate: at most one message
// every 60/N seconds (N per minute, setRate; default 20, 0: no limit),
// counted across every process that sends through the file; messages beyond
// the rate wait in order, the rate never drops one.
//
// Restart and several processes: a client, once given its outbox, resumes
// it: due notifications go out in the order they were accepted. Several
// processes may share a file: an attempt first claims its entry (state
// "sending", the owner's pid and start time, a lease); an entry whose owner
// died, or whose lease ran out, is taken as not sent. So a notification
// that was in flight when its process died is sent again: its receiver may
// then see it twice, with the same Message-ID (at least once, never lost).
//
// Degrade, never drop: when the file cannot be opened (not an SQLite file,
// another application's, a newer schema, unreadable) or written (disk
// full), the notification is attempted at once without it, and a level-2
// line says it is not kept. Such a file is left untouched.
//
// File: created with mode 0600 (it sits beside the database that holds the
// SMTP password; it keeps a salted hash of the settings that caused a hold,
// never a password), WAL, versioned (schemaVersion()). Acceptance is
// synchronous=FULL: an accepted notification is on disk before its first
// attempt and survives a power cut. Hand-overs that wait together are
// committed in one transaction. The bookkeeping of attempts is
// synchronous=NORMAL (atomic, and safe from a crash of the process): a power
// cut may undo the last outcomes, which can only send a notification once
// more (same Message-ID), never lose one.
//
// Threads: one instance per file in a process (open() returns the shared
// one); every function may be called from any thread. changed() is emitted
// on the thread that made the change (a client's outbox threads, or the
// caller of drop()/flush()): receivers in other threads get it queued.

#include "smtp_client_export.h"
#include "smtp_outbox_state_t.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

class smtp_outbox_store_t;
class smtp_outbox_worker_t;

class LIBSMTP_SMTP_CLIENT_EXPORT smtp_outbox_t : public QObject {
    Q_OBJECT
public:
    struct recipient_t {
        QString address;
        QString state;  // "pending", "delivered" or "failed"
        int code = 0;   // the last RCPT reply code; 0: none yet
        QString reply;  // the last RCPT reply
        // The state as a value (smtp_outbox_state_t); failed for a text
        // that names no state.
        smtp_recipient_state_t stateValue() const;
    };

    struct entry_t {
        qint64 id = 0;         // 1 upwards, never reused within a file
        QDateTime acceptedAt;  // UTC
        QString subject;
        QString state;  // "pending", "held", "sending", "delivered" or "failed"
        QVector<recipient_t> recipients;
        int attempts = 0;
        QDateTime nextAttempt;  // UTC; invalid when none is planned
        int error = 0;          // the last attempt's smtp_client_t::SmtpError
        QString reply;          // the server reply that decided the last attempt
        QString reason;         // why it waits or failed
        QByteArray messageId;   // without angle brackets
        QDateTime expiresAt;    // the end of its lifetime (UTC)
        // The state as a value (smtp_outbox_state_t); failed for a text
        // that names no state (never one the outbox gave).
        smtp_entry_state_t stateValue() const;
    };

    // The shared instance for the file (created, mode 0600, when missing).
    // Never null; isOpen() says whether the file could be used.
    static std::shared_ptr<smtp_outbox_t> open(QString const& path);
    ~smtp_outbox_t() override;

    bool isOpen() const;
    // Tries to open the file again (after it was foreign, full or missing).
    bool reopen();
    QString lastError() const;
    QString path() const;
    static int schemaVersion();
    // The rule by which two recipient addresses are one mailbox: the local
    // part as written, the domain without regard to case (RFC 5321 2.4).
    // The outbox sends to each mailbox once.
    static QString mailboxKey(QString const& address);

    // Every entry, oldest first. false (and lastError()) when the file
    // cannot be read.
    bool list(QVector<entry_t>* entries) const;
    // The same, streamed: each entry (of one state, or every one when state
    // is empty; at most limit, 0: no limit) goes to visit as it is read, so
    // the memory does not grow with the file; visit returns false to stop.
    // visit runs under the outbox's lock: it must not call the outbox.
    struct filter_t {
        QString state;
        qint64 limit = 0;
    };
    bool list(filter_t const& filter, std::function<bool(entry_t const&)> const& visit) const;
    // The entries not finished yet (pending, held, sending), oldest first: a
    // cheap look for a waiting loop (an index, never the finished ones).
    bool unfinished(QVector<entry_t>* entries) const;
    // *waiting: some entry is in flight, or pending and due at or before
    // atMs (ms since the epoch): after flush() at atMs, whether an attempt
    // it asked for has not ended yet. Two looks into an index, whatever the
    // file holds. false (and lastError()) when the file cannot be read.
    bool waitingAt(qint64 atMs, bool* waiting) const;
    bool entry(qint64 id, entry_t* out) const;
    // false when no entry has the id (or the file cannot be written).
    bool drop(qint64 id);
    int dropAll();  // the number dropped, -1 on failure
    // Every pending and held entry becomes due now (whatever its next
    // attempt time or its hold); a client of this process sends them.
    // Returns their ids, oldest first.
    QVector<qint64> flush();

    // --- process-wide choices of the host ----------------------------------
    // The file engines use: empty (default) "<database file>.outbox".
    static void setDefaultFile(QString const& path);
    // false: engines give their clients no outbox (each notification is
    // tried once, as without one). Default true.
    static void setEnabled(bool enabled);
    // The outbox file of an engine on this database; empty when disabled.
    static QString fileFor(QString const& databasePath);
    // The default runtime's schedule of notifications accepted from now on
    // (0 or less keeps a value): the first retry, the longest wait between
    // two, the lifetime (another runtime's: smtp_runtime_t).
    static void setRetrySchedule(qint64 firstMs, qint64 maxMs, qint64 lifetimeMs);
    static void retrySchedule(qint64* firstMs, qint64* maxMs, qint64* lifetimeMs);
    // Messages a minute to the server (0: no limit; below 0 keeps it), in
    // the default runtime.
    static void setRate(int perMinute);
    static int rate();

signals:
    // An entry changed state (accepted, sending, pending again, held,
    // delivered, failed, dropped: state "dropped").
    void changed(qint64 id, QString const& state);

private:
    explicit smtp_outbox_t(QString const& path);
    // For the process's worker of the file.
    friend class smtp_outbox_worker_t;
    std::shared_ptr<smtp_outbox_store_t> store() const;
    void setWake(std::function<void()> wake);
    // changed() with the state's text.
    void announce(qint64 id, smtp_entry_state_t state);

    struct impl_t;
    std::unique_ptr<impl_t> d;
};
