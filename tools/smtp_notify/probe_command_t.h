#pragma once
// smtp-notify probe, and the test variants that send no mail to the stored
// recipients (test --login-only, test --to ADDRESS).
//
// probe: connects with the settings given (the stored ones merged with the
// options of the line), does the TLS handshake and the login, sends no
// mail, ends with QUIT and prints what it saw, one "name: value" line each
// (or, with --json, one object): the address, the greeting, the EHLO
// capabilities, the TLS version and cipher, the server's certificate and
// whether a CA of the source in force vouches for it, the mechanism and
// the login's outcome. Exit 0; 1 when a stage failed, naming the stage and
// the error.

#include "ps_smtp_notify_t.h"

#include <QString>
#include <QStringList>

namespace database {
class database_t;
}

class probe_command_t {
public:
    probe_command_t() = delete;

    // For the command table: probe's own options and help, and what test gains.
    static QStringList probeOptions();
    static QString probeSynopsis();
    static QString probeHelp();
    static QStringList testOptions();
    static QString testHelp();
    // The --debug line of the commands that take it (send, test, probe, outbox flush).
    static QString debugHelp();

    static int probe(
        database::database_t& db, database::persistent::objects::ps_smtp_notify_t const& settings, bool json);
    // What probe checks, printed as test prints its outcome.
    static int loginOnly(database::database_t& db, database::persistent::objects::ps_smtp_notify_t const& settings);
    // The engine's test e-mail, to this address only.
    static int testTo(database::database_t& db, database::persistent::objects::ps_smtp_notify_t const& settings,
        QString const& address);
};
