#pragma once
// The "oauth" commands of smtp-notify: log in with the device authorization
// grant (RFC 8628), show the login masked, refresh the access token now, log
// out. Exit statuses as every command: 0 done, 1 failed (the login was
// refused, expired or failed; the refresh failed), 2 bad usage or input
// (nothing changed, nothing sent).
//
// Presets' endpoints can be pointed elsewhere (tests, a proxy of one's own)
// with SMTP_NOTIFY_OAUTH_ORIGIN=scheme://host[:port], which replaces their
// scheme, host and port; the https-or-loopback rule still applies.

#include "cli_args_t.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace database {
class database_t;
}

class oauth_commands_t {
public:
    // Opens the database of the command line, or gives null with *status
    // set after the error was reported.
    using open_t = std::function<std::unique_ptr<database::database_t>(int* status)>;

    oauth_commands_t(cli_args_t const& args, open_t openDatabase);

    int login();
    int show();
    int refresh();
    int logout();

    // For the command table of notify_tool_t.
    static QStringList loginOptions();
    static QString loginSynopsis();
    static QString loginHelp();

private:
    int bad(QString const& message) const;

    cli_args_t const& args_;
    open_t openDatabase_;
};
