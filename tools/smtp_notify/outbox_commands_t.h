#pragma once
// smtp-notify's outbox commands and the schedule options (see
// smtp_outbox_t.h for what the outbox keeps and when it retries).
//
//   outbox list [--json] [--state STATE] [--limit N]
//                          one line per entry, oldest first:
//                          ID<TAB>STATE<TAB>ATTEMPTS<TAB>NEXT<TAB>SUBJECT, NEXT an
//                          ISO 8601 UTC time or "-", every field escaped as
//                          output_escape_t does; --json: one JSON object per line;
//                          only entries in STATE, at most N; streamed (each
//                          line written as its row is read)
//   outbox flush           attempts every pending and held entry now (and takes
//                          over one whose owner is gone) and waits for each
//                          attempt to end, at most its exchange limit and 5 s;
//                          prints each entry, and "not attempted ID: REASON" on
//                          standard error for one without an attempt (lifetime
//                          ended, waiting for the rate, held, another process);
//                          0 when none is left pending or held, 75 when one is
//                          pending, 78 when one is held and none pending, 2 when
//                          the file cannot be written
//   outbox run [--once]    stays up while the host's client retries on the
//                          schedule, until nothing is pending or held (--once:
//                          one pass over what is due now, as flush reports it)
//   outbox drop ID|--all   2 for an unknown ID
// The outbox file is the database file's with ".outbox" appended. A missing
// file is an empty outbox (list creates nothing).

#include "cli_args_t.h"

#include <QString>
#include <QStringList>

#include <functional>

class notify_host_t;

class outbox_commands_t {
public:
    // sendmail-compatible "temporary failure": queued for a retry (EX_TEMPFAIL).
    static constexpr int queuedStatus = 75;
    // sendmail-compatible "configuration error": held until the settings change (EX_CONFIG).
    static constexpr int heldStatus = 78;
    // The longest wait for one attempt: the exchange limit and 5 s.
    static constexpr qint64 kAttemptBoundMs = 305 * 1000;

    // --retry-first SECONDS, --retry-max SECONDS, --retry-lifetime SECONDS
    // (decimals allowed, above 0) and --rate PER_MINUTE (0: no limit), for
    // what this process accepts and sends. false with the reason when a
    // value is invalid; nothing is applied then.
    static bool applySchedule(cli_args_t const& args, QString* reason);
    static QStringList const& scheduleOptions();
    static QString scheduleHelp();

    // --json, --state STATE and --limit N; 2 for a state or limit that is not one.
    static int list(QString const& outboxFile, cli_args_t const& args);
    // Entry id of the file as the line outbox list --json prints for it;
    // empty when there is no such entry.
    static QByteArray entryJson(QString const& outboxFile, qint64 id);
    // operands: the words after "outbox drop".
    static int drop(QString const& outboxFile, QStringList const& operands, bool all);
    // Needs the engine running on the database (its client sends what is
    // flushed) and a running event loop for the waiting.
    // stopped: polled while waiting; true ends the wait (SIGTERM).
    static int flush(QString const& outboxFile, std::function<bool()> const& stopped = {});
    static int run(QString const& outboxFile, bool once, std::function<bool()> const& stopped = {});

private:
    static int attemptAndReport(QString const& outboxFile, bool makeDue, std::function<bool()> const& stopped);
};
