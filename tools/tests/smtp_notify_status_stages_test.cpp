// The status line's stages as a session reports them, also the ones a
// loopback server passes too fast to see (connecting, TLS handshakes).

#include "status_stages_t.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Replays scripted SMTP sessions into a status_stages_t and compares the status line after each
// report, with no server or socket involved. A row is an ordered list of steps, and each step
// pairs a report with the text expected right after it. The order matters because the object
// carries its stage from step to step: the same report can give a different line depending on what
// came before it and on whether TLS is implicit.
struct step_t {
    std::function<void(status_stages_t&)> report;
    char const* line;  // the line right after it
};

struct stages_row_t {
    char const* name;
    // Decides what follows the connected report: with true the TLS handshake is next, with false
    // the server's greeting is.
    bool implicitTls;
    std::vector<step_t> steps;
};

void PrintTo(stages_row_t const& row, std::ostream* os) { *os << row.name; }

class stages_test : public ::testing::TestWithParam<stages_row_t> {};

// Stands in the AUTH line that auth() reports. The test searches for its first eight characters,
// so a shortened copy in the status line is caught as well.
const QByteArray kSecret = "AHKzolMuIIIkS6BekS7qqn==";

void connecting(status_stages_t& s) { s.connecting(QStringLiteral("mail.example.org"), 587); }
// Reports the numeric address, while the handshake lines expected afterwards still say
// mail.example.org: the name has to be remembered from the connecting report.
void connected(status_stages_t& s) { s.connected(QStringLiteral("192.0.2.1"), 587); }
void greeting(status_stages_t& s) { s.received(220, "mail.example.org ESMTP", true); }
void ehlo(status_stages_t& s) { s.sent("EHLO panel.example.org"); }
// Marks a finished handshake. With implicit TLS the line moves on to the greeting; after STARTTLS
// it stays as it is until the next EHLO is sent.
void handshake(status_stages_t& s) { s.tls(smtp_transcript_t::tls_t{}); }
void auth(status_stages_t& s) { s.sent("AUTH PLAIN " + kSecret); }

}  // namespace

TEST_P(stages_test, each_report_names_its_stage_and_nothing_the_lines_say) {
    // The template's %1 takes the seconds, which are 0 right after construction. It is the text
    // shown until the first report replaces it.
    status_stages_t stages(QStringLiteral("sending via mail.example.org:587 (%1 s)..."), GetParam().implicitTls);
    EXPECT_EQ(stages.text().toStdString(), "sending via mail.example.org:587 (0 s)...");
    int i = 0;
    for (step_t const& step : GetParam().steps) {
        step.report(stages);
        EXPECT_EQ(stages.text().toStdString(), step.line) << "after step " << i;
        EXPECT_FALSE(stages.text().toUtf8().contains(kSecret.left(8)));
        ++i;
    }
}

// The rate row pins the rounding: 2500 ms ahead is shown as 3 s, because part of a second counts
// as a whole one, and a moment already 10 ms in the past still shows 1 s, not 0 or a negative
// number.
INSTANTIATE_TEST_SUITE_P(sessions, stages_test,
    ::testing::Values(
        stages_row_t{"starttls_login_and_message", false,
            {{connecting, "connecting to mail.example.org:587..."}, {connected, "waiting for the server's greeting..."},
                {greeting, "waiting for the server's greeting..."}, {ehlo, "waiting for the server's capabilities..."},
                {[](status_stages_t& s) { s.sent("STARTTLS"); }, "TLS handshake with mail.example.org:587..."},
                {handshake, "TLS handshake with mail.example.org:587..."},
                {ehlo, "waiting for the server's capabilities..."}, {auth, "logging in..."},
                {[](status_stages_t& s) { s.received(334, "<credentials hidden>", true); }, "logging in..."},
                {[](status_stages_t& s) { s.sent("MAIL FROM:<panel@example.org> SIZE=120"); },
                    "sending the message..."},
                {[](status_stages_t& s) { s.sent("DATA"); }, "sending the message..."},
                {[](status_stages_t& s) { s.dataSent(120, 4); }, "waiting for the server to accept the message..."},
                {[](status_stages_t& s) { s.sent("QUIT"); }, "closing the connection..."}}},
        stages_row_t{"implicit_tls_handshake_before_the_greeting", true,
            {{connecting, "connecting to mail.example.org:587..."},
                {connected, "TLS handshake with mail.example.org:587..."},
                {handshake, "waiting for the server's greeting..."}, {greeting, "waiting for the server's greeting..."},
                {ehlo, "waiting for the server's capabilities..."}, {auth, "logging in..."}}},
        stages_row_t{"rate_wait_then_the_session", false,
            {{[](status_stages_t& s) { s.waitingForRate(QDateTime::currentMSecsSinceEpoch() + 2500); },
                 "waiting 3 s for the send rate..."},
                {[](status_stages_t& s) { s.waitingForRate(QDateTime::currentMSecsSinceEpoch() - 10); },
                    "waiting 1 s for the send rate..."},
                {connecting, "connecting to mail.example.org:587..."}}}),
    [](auto const& info) { return std::string(info.param.name); });
