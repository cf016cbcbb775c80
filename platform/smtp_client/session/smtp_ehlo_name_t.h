#pragma once
// Private: the name a session gives in EHLO when none is configured (RFC
// 5321 4.1.1.1, 4.1.3): the machine's host name when it is fully qualified
// (two labels or more, LDH, not localhost), otherwise the address literal
// of the local end ("[192.0.2.10]", "[IPv6:2001:db8::1]").

#include <QString>

#include <sys/socket.h>

class smtp_ehlo_name_t {
public:
    static QString automatic(QString const& machineName, sockaddr const* local);

    // The name for a connection to `server`: `configured` when set;
    // otherwise automatic(), with the local end the route to the server
    // gives (a UDP connect sends nothing), which *local then holds
    // (*bindLocal: the TCP socket is to be bound to it).
    static QString choose(QString const& configured, sockaddr const* server, socklen_t serverLength,
        sockaddr_storage* local, socklen_t* localLength, bool* bindLocal);

    // The machine's host name; tests replace it.
    static QString (*machineName)();
};
