// The refresh lease of a home database file when its holder is gone or the
// clock has jumped: which leases still bind a new refresh and which are
// free (oauth_store_t::takeLease), and a refresh that a lease taken under a
// clock a day ahead does not hold up (faketime).

#include "oauth_fixture_t.h"

#include "oauth_token_source_t.h"
#include "process_liveness_t.h"
#include "smtp_client_t.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using database::oauth_store_t;
using database::process_liveness_t;

constexpr qint64 kSpanMs = 25000;
constexpr qint64 kDayMs = 24LL * 3600 * 1000;

enum class who_t { Self, Reaped, Zombie, OtherStart, OtherBoot, OldForm };

struct lease_row_t {
    const char* name;
    who_t who;
    qint64 aheadMs;  // the lease ends this far after now
    bool binds;      // a new holder finds it busy
};

void PrintTo(lease_row_t const& r, std::ostream* os) { *os << r.name; }

class lease_rule_t : public oauth_fixture_t, public ::testing::WithParamInterface<lease_row_t> {
protected:
    void TearDown() override {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        oauth_fixture_t::TearDown();
    }
    // A child that ends at once; reaped or left a zombie.
    process_liveness_t::identity_t endedChild(bool reap) {
        pid_t const pid = ::fork();
        if (pid == 0) ::_exit(0);
        process_liveness_t::identity_t who{pid, 0, process_liveness_t::bootId()};
        if (reap) {
            ::waitpid(pid, nullptr, 0);
            return who;
        }
        child = pid;
        for (int i = 0; i < 200; ++i) {  // until the kernel shows it as a zombie
            QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(") Z ")) break;
            ::usleep(10000);
        }
        who.start = process_liveness_t::startTime(pid);
        EXPECT_GT(who.start, 0);
        return who;
    }
    pid_t child = -1;
};

TEST_P(lease_rule_t, ALeaseBindsOnlyWhileItsHolderLivesAndItEndsWithinItsSpan) {
    lease_row_t const row = GetParam();
    {
        database::database_t db(dbPath());
        ASSERT_TRUE(db.isOpen());
    }
    process_liveness_t::identity_t who = process_liveness_t::self();
    switch (row.who) {
    case who_t::Self: break;
    case who_t::Reaped: who = endedChild(true); break;
    case who_t::Zombie: who = endedChild(false); break;
    case who_t::OtherStart: who.start += 1; break;
    case who_t::OtherBoot: who.boot = "00000000-0000-0000-0000-000000000000"; break;
    case who_t::OldForm: break;
    }
    QString const holder = row.who == who_t::OldForm
                               ? QStringLiteral("%1 {0b9d1c1e-0000-4000-8000-000000000001}").arg(::getpid())
                               : QStringLiteral("%1 %2 other").arg(process_liveness_t::text(who)).arg(kSpanMs);
    oauth_store_t store(dbPath());
    QString error;
    ASSERT_EQ(store.takeLease(holder, row.aheadMs, &error), oauth_store_t::LeaseTaken) << error;
    oauth_store_t other(dbPath());
    EXPECT_EQ(other.takeLease(oauth_store_t::holderText(kSpanMs, "me"), kSpanMs, &error),
        row.binds ? oauth_store_t::LeaseBusy : oauth_store_t::LeaseTaken)
        << error;
}

INSTANTIATE_TEST_SUITE_P(holders, lease_rule_t,
    ::testing::Values(lease_row_t{"live_holder_within_its_span", who_t::Self, kSpanMs, true},
        lease_row_t{"live_holder_a_day_ahead", who_t::Self, kDayMs, false},
        lease_row_t{"live_holder_just_past_its_span", who_t::Self, kSpanMs + 2000, false},
        lease_row_t{"holder_exited", who_t::Reaped, kSpanMs, false},
        lease_row_t{"holder_a_zombie", who_t::Zombie, kSpanMs, false},
        lease_row_t{"pid_reused", who_t::OtherStart, kSpanMs, false},
        lease_row_t{"holder_of_another_boot", who_t::OtherBoot, kSpanMs, false},
        lease_row_t{"holder_text_of_the_former_form", who_t::OldForm, kSpanMs, true},
        lease_row_t{"former_form_a_day_ahead", who_t::OldForm, kDayMs, false}),
    [](auto const& info) { return std::string(info.param.name); });

// A refresh made under a clock a day ahead leaves a lease that ends a day
// from now; its holder still runs. Once the clock is right again a refresh
// goes ahead at once instead of waiting for the lease (which, with these
// limits, it would give up after 11 s).
TEST_F(oauth_fixture_t, ALeaseTakenUnderAClockADayAheadDoesNotHoldUpARefresh) {
    QString const faketime = QStandardPaths::findExecutable("faketime");
    if (faketime.isEmpty()) GTEST_SKIP() << "faketime is not installed (scripts/install-deps.sh installs it)";
    startWith({}, "at-expired", now() - 5);
    server.setControl(QJsonObject{{"delay", 15.0}});  // its refresh outlasts the wait below
    QProcess ahead;
    ahead.start(faketime, {"-f", "+1d", QStringLiteral(OAUTH_REFRESHER), dbPath(), QString()});
    ASSERT_TRUE(ahead.waitForStarted());
    // Until its lease is in the file (read with a client we did not write).
    bool leased = false;
    bool unfaked = false;  // a lease of today: faketime did not reach the process (an emulated binary)
    for (int i = 0; i < 500 && !leased && !unfaked && ahead.state() == QProcess::Running; ++i) {
        QProcess sq;
        sq.start("sqlite3", {dbPath(), "SELECT until_ms FROM oauth_lease"});
        sq.waitForFinished();
        qint64 const until = sq.readAllStandardOutput().trimmed().toLongLong();
        leased = until > (now() + 3600) * 1000;
        unfaked = until > 0 && !leased;
        if (!leased && !unfaked) ::usleep(20000);
    }
    if (unfaked) {
        ahead.kill();
        ahead.waitForFinished();
        GTEST_SKIP() << "faketime does not change the clock of this build's binaries (emulated?)";
    }
    ASSERT_TRUE(leased) << "the process under faketime took no lease";
    server.setControl(QJsonObject{});
    oauth_token_source_t source(dbPath(), QString());
    source.setTimeouts(500, 5000);  // waits at most 11 s for a lease
    smtp_token_source_t::token_t const t = source.accessToken(false);
    EXPECT_TRUE(t.ok) << t.message;
    ahead.kill();
    ahead.waitForFinished();
}

}  // namespace
