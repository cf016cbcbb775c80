#pragma once
// The commands of smtp-notify. run() returns the exit status:
//   0  done (for send and test: the server accepted)
//  75  queued: the notification (or a recipient) waits in the outbox for a
//      retry, which comes by itself (send, outbox flush, outbox run)
//  78  held: it waits in the outbox until the settings change
//   1  the work failed (delivery refused, server unreachable, no
//      recipients, rendering failed, configuration server unavailable)
//   2  bad usage or input (unknown command or option, invalid address,
//      unknown brand, connection or authentication text, port out of range,
//      database that cannot be opened); nothing was changed.
// Needs a QCoreApplication; runs the event loop itself where it waits.

#include "cli_args_t.h"

#include <QString>
#include <QTemporaryDir>
#include <QStringList>

#include <functional>
#include <memory>

namespace database {
class database_t;
}

class notify_tool_t {
public:
    explicit notify_tool_t(QStringList const& arguments);
    int run();

    // One per command, called by run() once the line is checked and the
    // options and logger are set up.
    int settingsSet();
    int settingsShow();
    int recipientsAdd();
    int recipientsList();
    int recipientsRemove();
    int brandSet();
    int brandShow();
    int installationSet();
    int installationShow();
    int devicesAdd();
    int devicesList();
    int devicesRemove();
    int send();
    int test();
    int probe();
    int serve();
    int outboxList();
    int outboxFlush();
    int outboxRun();
    // The schedule applied, the engine running on the database, stop signals
    // watched: work gets the outbox file and whether a signal came.
    int withOutboxHost(std::function<int(QString const&, std::function<bool()> const&)> const& work);
    int outboxDrop();
    int preview();
    int configRead();
    int oauthLogin();
    int oauthShow();
    int oauthRefresh();
    int oauthLogout();

private:
    int bad(QString const& message) const;   // message on stderr, status 2
    int missing(QString const& what) const;  // "COMMAND: WHAT is missing", status 2
    bool quiet() const;                      // --quiet: no confirmation lines
    bool statusEnabled() const;              // a status line while waiting (status_line_t)
    // "smtp-notify help [WORDS]": the usage of that level on standard output.
    int help(QStringList const& words) const;
    // The text of --text/--html (or their files, or standard input for "-"),
    // false with *status set when it cannot be read or none is given.
    bool inputText(QString* text, int* status) const;
    bool setUp(int* status);
    QString databasePath(bool* isDefault) const;
    // The database of --db (or the default one), or null with *status set
    // to the exit status after the error was reported.
    std::unique_ptr<database::database_t> openDatabase(int* status) const;
    // Runs a command on that database: its status, or the status of the
    // failed opening.
    int withDatabase(std::function<int(database::database_t&)> const& command) const;

    cli_args_t args_;
    QString command_;                                 // "settings set", "send", ...
    QStringList operands_;                            // words after the command
    mutable std::unique_ptr<QTemporaryDir> scratch_;  // defaults for a read of a missing file
};
