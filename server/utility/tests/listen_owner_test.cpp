// listen_owner_t on tables written as the kernel writes them (the seam: the
// paths of the tables), and on the kernel's own tables.

#include "listen_owner_t.h"

#include "config_server_process_t.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using utility::listen_owner_t;

namespace {

// Addresses as a little-endian machine prints them (x86, ARM).
const char* const kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
// A header without rows is a readable table with no sockets, which has to give another outcome
// than a null QByteArray, a table that cannot be read.
const char* const kTcp6Header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

QByteArray row4(const char* local, const char* state, int uid) {
    return QByteArray("   0: ") + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
           QByteArray::number(uid) + "        0 4711 1 0000000000000000 100 0 0 10 0\n";
}
QByteArray row6(const char* local, const char* state, int uid) {
    return QByteArray("   0: ") + local + " 00000000000000000000000000000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000  " + QByteArray::number(uid) +
           "        0 4712 1 0000000000000000 100 0 0 10 0\n";
}

struct owner_case {
    const char* name;
    QByteArray tcp;   // null: the table is unreadable
    QByteArray tcp6;  // null: the table is unreadable
    listen_owner_t::outcome_t outcome;
    // Users of the matching listeners, IPv4 table first. QList compares in order, so {0, 1001} and
    // {1001, 0} would differ.
    QList<uint> owners;
};

void PrintTo(owner_case const& c, std::ostream* os) { *os << c.name; }

class listen_owner : public ::testing::TestWithParam<owner_case> {};

// Port 4321 is 10E1; root (0) and 1000 are trusted.
TEST_P(listen_owner, outcome_by_table) {
    owner_case const& c = GetParam();
    QTemporaryDir dir;
    QStringList tables;
    for (auto const& t :
        {std::make_pair(QStringLiteral("tcp"), c.tcp), std::make_pair(QStringLiteral("tcp6"), c.tcp6)}) {
        tables << dir.filePath(t.first);
        if (t.second.isNull()) continue;
        QFile f(tables.last());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(t.second);
    }
    listen_owner_t::result_t const r = listen_owner_t::check(4321, {0, 1000}, tables);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.owners, c.owners);
}

INSTANTIATE_TEST_SUITE_P(tables, listen_owner,
    ::testing::Values(owner_case{"loopback_of_root", QByteArray(kTcpHeader) + row4("0100007F:10E1", "0A", 0),
                          kTcp6Header, listen_owner_t::Trusted, {0}},
        owner_case{"loopback_of_own_user", QByteArray(kTcpHeader) + row4("0100007F:10E1", "0A", 1000), kTcp6Header,
            listen_owner_t::Trusted, {1000}},
        owner_case{"loopback_of_another_user", QByteArray(kTcpHeader) + row4("0100007F:10E1", "0A", 1001), kTcp6Header,
            listen_owner_t::Untrusted, {1001}},
        owner_case{"any_address_of_another_user", QByteArray(kTcpHeader) + row4("00000000:10E1", "0A", 1001),
            kTcp6Header, listen_owner_t::Untrusted, {1001}},
        owner_case{"ipv6_any_of_another_user", kTcpHeader,
            QByteArray(kTcp6Header) + row6("00000000000000000000000000000000:10E1", "0A", 1001),
            listen_owner_t::Untrusted, {1001}},
        owner_case{"ipv6_mapped_loopback_of_root", kTcpHeader,
            QByteArray(kTcp6Header) + row6("0000000000000000FFFF00000100007F:10E1", "0A", 0), listen_owner_t::Trusted,
            {0}},
        owner_case{"one_of_two_listeners_foreign", QByteArray(kTcpHeader) + row4("0100007F:10E1", "0A", 0),
            QByteArray(kTcp6Header) + row6("00000000000000000000000000000000:10E1", "0A", 1001),
            listen_owner_t::Untrusted, {0, 1001}},
        owner_case{"other_rows_are_not_the_listener",
            QByteArray(kTcpHeader) + row4("0100007F:10E1", "01", 1001) +  // an established connection
                row4("0100007F:10E2", "0A", 1001) +                       // another port
                row4("0200007F:10E1", "0A", 1001) +                       // 127.0.0.2
                row4("0100007F:10E1", "0A", 0) + "garbage line\n",
            QByteArray(kTcp6Header) + row6("00000000000000000000000000000001:10E1", "0A", 1001),  // ::1
            listen_owner_t::Trusted, {0}},
        owner_case{"no_listener_at_all", kTcpHeader, kTcp6Header, listen_owner_t::Untrusted, {}},
        owner_case{"only_the_ipv4_table_readable", QByteArray(kTcpHeader) + row4("0100007F:10E1", "0A", 0),
            QByteArray(), listen_owner_t::Trusted, {0}},
        owner_case{"no_table_readable_as_on_android", QByteArray(), QByteArray(), listen_owner_t::Unknown, {}}),
    [](::testing::TestParamInfo<owner_case> const& i) { return std::string(i.param.name); });

// The kernel's tables name the user who runs the listening server.
TEST(listen_owner_kernel, names_the_owner_of_a_real_listener) {
    // No port is asked for here, so the test takes the one in use from port() and does not need
    // 4321.
    config_server_process_t server{QJsonObject{{"a", 1}}};
    ASSERT_TRUE(server.waitReady());
    // Without the third argument check() reads the kernel's tables, not files prepared by the
    // test.
    listen_owner_t::result_t const r = listen_owner_t::check(quint16(server.port()), {uint(::geteuid())});
    EXPECT_EQ(r.outcome, listen_owner_t::Trusted);
    EXPECT_EQ(r.owners, QList<uint>{uint(::geteuid())});
    // The same listener with only a different user accepted, which shows that Trusted above came
    // from the uid and not just from finding a listener.
    EXPECT_EQ(listen_owner_t::check(quint16(server.port()), {::geteuid() + 1u}).outcome, listen_owner_t::Untrusted);
}

}  // namespace
