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
//   outbox flush           attempts every pending and held entry now and waits
//                          for the outcomes: 0 when none is left pending or
//                          held, else 75
//   outbox drop ID|--all   2 for an unknown ID
// The outbox file is the database file's with ".outbox" appended. A missing
// file is an empty outbox (list creates nothing).

#include "cli_args_t.h"

#include <QString>
#include <QStringList>

class notify_host_t;

class outbox_commands_t {
public:
    // sendmail-compatible "temporary failure": queued for a retry (EX_TEMPFAIL).
    static constexpr int queuedStatus = 75;

    // --retry-first SECONDS, --retry-max SECONDS, --retry-lifetime SECONDS
    // (decimals allowed, above 0) and --rate PER_MINUTE (0: no limit), for
    // what this process accepts and sends. false with the reason when a
    // value is invalid; nothing is applied then.
    static bool applySchedule(cli_args_t const& args, QString* reason);
    static QStringList const& scheduleOptions();
    static QString scheduleHelp();

    // --json, --state STATE and --limit N; 2 for a state or limit that is not one.
    static int list(QString const& outboxFile, cli_args_t const& args);
    // operands: the words after "outbox drop".
    static int drop(QString const& outboxFile, QStringList const& operands, bool all);
    // Needs the engine running on the database (its client sends what is
    // flushed) and a running event loop for the waiting.
    static int flush(QString const& outboxFile);
};
