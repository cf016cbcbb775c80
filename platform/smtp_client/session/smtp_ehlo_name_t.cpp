/*
 * Picks the name for EHLO: the configured one, else the machine's host name if it is a qualified
 * one, else an address literal. choose() first calls automatic() without an address to learn
 * whether a literal is needed, and only then finds the local address that leads to the server.
 */
#include "smtp_ehlo_name_t.h"

#include "smtp_host_name_t.h"

#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

// RFC 5321 4.1.3 address literals.
QString addressLiteral(sockaddr const* sa) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa && sa->sa_family == AF_INET6) {
        in6_addr const& a = reinterpret_cast<sockaddr_in6 const*>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            // A mapped address is written as plain IPv4, taken from its last four bytes.
            inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
            return QStringLiteral("[%1]").arg(QString::fromLatin1(text));
        }
        inet_ntop(AF_INET6, &a, text, sizeof text);
        return QStringLiteral("[IPv6:%1]").arg(QString::fromLatin1(text));
    }
    if (sa && sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in const*>(sa)->sin_addr, text, sizeof text);
        return QStringLiteral("[%1]").arg(QString::fromLatin1(text));
    }
    return QStringLiteral("[127.0.0.1]");
}

QString hostNameOfThisMachine() {
    char buf[256] = {};
    // The last byte stays 0, so a name cut to fit is still terminated.
    if (gethostname(buf, sizeof buf - 1) != 0) return QString();
    return QString::fromLatin1(buf).trimmed();
}

}  // namespace

QString (*smtp_ehlo_name_t::machineName)() = &hostNameOfThisMachine;

QString smtp_ehlo_name_t::automatic(QString const& machine, sockaddr const* local) {
    QString const name = machine.trimmed();
    QStringList const labels = name.split(QLatin1Char('.'));
    // A single label such as "mailhost" is not enough, and "localhost.localdomain" is turned down
    // for its first label.
    if (labels.size() >= 2 && smtp_host_name_t::isLdhName(name) &&
        labels.first().compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        return name;
    return addressLiteral(local);
}

QString smtp_ehlo_name_t::choose(QString const& configured, sockaddr const* server, socklen_t serverLength,
    sockaddr_storage* local, socklen_t* localLength, bool* bindLocal) {
    *bindLocal = false;
    if (!configured.isEmpty()) return configured;
    QString const machine = machineName ? machineName() : QString();
    QString name = automatic(machine, nullptr);
    if (!name.startsWith(QLatin1Char('['))) return name;
    int const probe = ::socket(server->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    *localLength = sizeof *local;
    if (probe >= 0 && ::connect(probe, server, serverLength) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(local), localLength) == 0) {
        *bindLocal = true;
        name = automatic(machine, reinterpret_cast<sockaddr const*>(local));
    }
    if (probe >= 0) ::close(probe);
    return name;
}
