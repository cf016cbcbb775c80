#pragma once
// Who listens on a local TCP port, from the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6 on Linux): the user owning each
// listening socket that takes connections to 127.0.0.1 on that port (bound
// to 127.0.0.1 or 0.0.0.0, or to :: / ::ffff:127.0.0.1 / ::ffff:0.0.0.0 in
// the IPv6 table). Private to libsmtp.
//
// Android does not allow this check: apps cannot read /proc/net, so every
// table is unreadable and the outcome is Unknown.

#include <QList>
#include <QString>
#include <QStringList>

namespace utility {

class listen_owner_t {
public:
    enum outcome_t {
        Trusted,    // at least one such socket, each owned by a trusted user
        Untrusted,  // a socket owned by another user, or none found at all
        Unknown,    // no table could be read: nothing can be said
    };
    struct result_t {
        outcome_t outcome = Unknown;
        QList<uint> owners;  // the owners found, in table order
    };

    // The kernel's tables, IPv4 first.
    static QStringList defaultTables();

    // Reads the tables (lines as the kernel writes them: sl, local address,
    // remote address, state, queues, timers, retransmits, uid, ...). A table
    // that cannot be read is skipped; lines that cannot be read are ignored.
    static result_t check(quint16 port, QList<uint> const& trusted, QStringList const& tables = defaultTables());
};

}  // namespace utility
