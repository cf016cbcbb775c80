#pragma once
// Whether the process that wrote a lease or a claim into a shared file
// still runs (Linux and Android: /proc).
//
// A process is named by its pid, its start time (clock ticks after boot,
// field 22 of /proc/PID/stat) and the boot it ran in
// (/proc/sys/kernel/random/boot_id): a pid alone may have been reused by
// another process, or come from before a reboot. A killed process that its
// parent has not reaped yet (a zombie, state Z) still has its pid and start
// time but will never give anything back: it counts as gone.

#include "database_export.h"

#include <QByteArray>
#include <QString>

namespace database {

class LIBSMTP_DATABASE_EXPORT process_liveness_t {
public:
    struct identity_t {
        qint64 pid = 0;
        qint64 start = 0;  // 0: unknown
        QByteArray boot;   // empty: unknown
    };

    process_liveness_t() = delete;

    // This process.
    static identity_t self();
    // The boot id of the running system, trimmed; empty when unreadable.
    static QByteArray bootId();
    // The start time of pid; 0 when it does not exist or is unreadable.
    static qint64 startTime(qint64 pid);

    // False when the process is gone: no such pid, a zombie or dead
    // (state Z or X), another start time, or another boot. Fields that
    // are unknown on either side are not compared; a pid of 0 or less is
    // gone. A process of another user (kill gives EPERM) counts as alive.
    static bool alive(identity_t const& who);

    // "<pid> <start> <boot>", and back (false for any other text).
    static QString text(identity_t const& who);
    static bool parse(QString const& text, identity_t* out);
};

}  // namespace database
