#include "listen_owner_t.h"

#include <QByteArray>
#include <QFile>

#include <cstring>

namespace utility {

namespace {

constexpr char kListen[] = "0A";  // TCP_LISTEN as the tables print it

// The tables print each 32-bit word of an address with %08X of its value in
// host byte order: its bytes in memory are the address in network order.
bool addressBytes(QByteArray const& hex, unsigned char* out, int words) {
    if (hex.size() != 8 * words) return false;
    for (int i = 0; i < words; ++i) {
        bool ok = false;
        quint32 const word = hex.mid(8 * i, 8).toUInt(&ok, 16);
        if (!ok) return false;
        std::memcpy(out + 4 * i, &word, 4);
    }
    return true;
}

// Whether a socket bound to this address takes connections to 127.0.0.1.
bool reachesLoopback(QByteArray const& hex) {
    static unsigned char const loopback[4] = {127, 0, 0, 1};
    static unsigned char const any[4] = {0, 0, 0, 0};
    unsigned char a[16];
    if (hex.size() == 8) {
        if (!addressBytes(hex, a, 1)) return false;
        return std::memcmp(a, loopback, 4) == 0 || std::memcmp(a, any, 4) == 0;
    }
    if (!addressBytes(hex, a, 4)) return false;
    static unsigned char const mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static unsigned char const zero[16] = {};
    if (std::memcmp(a, zero, 16) == 0)
        return true;  // "::" takes IPv4 too unless the socket is IPv6-only, which the table does not say
    return std::memcmp(a, mappedPrefix, 12) == 0 &&
           (std::memcmp(a + 12, loopback, 4) == 0 || std::memcmp(a + 12, any, 4) == 0);
}

}  // namespace

QStringList listen_owner_t::defaultTables() {
    return {QStringLiteral("/proc/net/tcp"), QStringLiteral("/proc/net/tcp6")};
}

listen_owner_t::result_t listen_owner_t::check(quint16 port, QList<uint> const& trusted, QStringList const& tables) {
    result_t result;
    bool anyRead = false;
    for (QString const& table : tables) {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly)) continue;
        anyRead = true;
        // The kernel's tables have no size: read lines until none comes.
        file.readLine();  // the column names
        for (;;) {
            QByteArray const line = file.readLine();
            if (line.isEmpty()) break;
            QList<QByteArray> const fields = line.simplified().split(' ');
            if (fields.size() < 8 || fields[3] != kListen) continue;
            int const colon = fields[1].indexOf(':');
            if (colon < 0) continue;
            bool ok = false;
            uint const localPort = fields[1].mid(colon + 1).toUInt(&ok, 16);
            if (!ok || localPort != port || !reachesLoopback(fields[1].left(colon))) continue;
            uint const uid = fields[7].toUInt(&ok);
            if (ok) result.owners.append(uid);
        }
    }
    if (!anyRead) {
        result.outcome = Unknown;
        return result;
    }
    result.outcome = result.owners.isEmpty() ? Untrusted : Trusted;
    for (uint uid : result.owners)
        if (!trusted.contains(uid)) result.outcome = Untrusted;
    return result;
}

}  // namespace utility
