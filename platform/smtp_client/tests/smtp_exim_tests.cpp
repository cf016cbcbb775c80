// The wire against a real Exim 4 (tests/exim/exim_server.py, an unpacked
// copy of Debian's package on loopback ports): a refused MAIL or DATA on a
// pipelining server and without PIPELINING, a mix at RCPT, and SIZE. Skips
// with the reason when Exim cannot be had here.

#include "smtp_connection_t.h"
#include "smtp_outbox_policy_t.h"
#include "smtp_transfer_t.h"

#include "smtp_client_t.h"

#include "peer_process_t.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "smtp_wire_support.h"

using E = smtp_client_t;

namespace {

// Runs the script as a child process and reads back what it leaves in the temporary directory: the
// port with PIPELINING comes from the process itself, the one without it from ports.json, and a
// reason for not running from skip.txt. The object is usable when both ports are known, which
// started() tells.
class exim_peer_t {
public:
    exim_peer_t() {
        if (peer_.start(
                {QStringLiteral(LIBSMTP_TEST_DIR "/exim/exim_server.py"), QStringLiteral("--dir"), dir_.path()}))
            pipelining_ = peer_.waitForPort(20000);
        QFile ports(dir_.path() + QStringLiteral("/ports.json"));
        // Read after waitForPort has given a port. toInt() yields 0 for a missing or non-numeric
        // "plain", so a damaged file counts as not started.
        if (pipelining_ > 0 && ports.open(QIODevice::ReadOnly))
            plain_ = QJsonDocument::fromJson(ports.readAll()).object()[QStringLiteral("plain")].toInt();
        QFile skip(dir_.path() + QStringLiteral("/skip.txt"));
        // The script's own reason wins; the general text below is used when there is no file to
        // read and a port is missing.
        if (skip.open(QIODevice::ReadOnly))
            skip_ = QString::fromUtf8(skip.readAll());
        else if (!started())
            skip_ = QStringLiteral("Exim did not start");
    }
    bool started() const { return pipelining_ > 0 && plain_ > 0; }
    QString skipReason() const { return skip_; }
    int port(bool pipelining) const { return pipelining ? pipelining_ : plain_; }
    // Empty when the log cannot be opened, so a check that something is absent from it needs
    // another beside it that something is there.
    QByteArray mainLog() const {
        QFile f(dir_.path() + QStringLiteral("/spool/mainlog"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    // Declared before peer_ and so destroyed after it: the directory is removed once the process
    // object is gone.
    QTemporaryDir dir_;
    peer_process_t peer_;
    int pipelining_ = 0;
    int plain_ = 0;
    QString skip_;
};

// One Exim for the whole suite: starting one costs about a second.
class smtp_exim : public ::testing::Test {
protected:
    // GoogleTest calls this for each suite built on the fixture, so smtp_exim and smtp_exim_groups
    // each get an Exim and a log of their own.
    static void SetUpTestSuite() { exim_ = new exim_peer_t; }
    static void TearDownTestSuite() {
        delete exim_;
        exim_ = nullptr;
    }
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so settings() is not asked for a port
        // that is 0.
        if (!exim_->started()) GTEST_SKIP() << "no Exim here: " << exim_->skipReason().toStdString();
    }
    static smtp_settings_t settings(bool pipelining) {
        smtp_settings_t s;
        s.host = QStringLiteral("127.0.0.1");
        s.port = exim_->port(pipelining);
        s.connectionType = smtp_connection_type_t::tcp;
        s.authMethod = smtp_auth_method_t::none;
        s.clientName = QStringLiteral("client.example.org");
        s.connectSeconds = 5;
        s.replySeconds = 10;
        s.totalSeconds = 30;
        return s;
    }
    static QByteArray message(int octets) {
        QByteArray m = "From: <alarm@example.org>\r\nTo: <to@example.org>\r\nSubject: exim\r\n\r\n";
        while (m.size() + 14 <= octets) m += ".dotted line\r\n";
        while (m.size() < octets) m.insert(m.size() - 2, 'x');  // pads the last line to the size
        return m;
    }
    static exim_peer_t* exim_;
};
exim_peer_t* smtp_exim::exim_ = nullptr;

class smtp_exim_groups : public smtp_exim, public ::testing::WithParamInterface<group_row_t> {};

TEST_P(smtp_exim_groups, a_refused_mail_or_data_stands_for_every_recipient) {
    group_row_t const r = GetParam();
    // 200 octets are far below Exim's size limit, so the addresses in the row decide the outcome.
    smtp_outcome_t const o = smtp_transfer_t(settings(r.pipelining)).sendMessage(r.sender, r.recipients, message(200));
    expectGroupOutcome(r, o);
}

// Evaluated when the tests are registered, before an Exim runs, so a row carries the pipelining
// flag and the port is looked up later in settings().
std::vector<group_row_t> eximRows() {
    QStringList const two{QStringLiteral("a@example.org"), QStringLiteral("b@example.org")};
    QStringList const mix{
        QStringLiteral("later@example.org"), QStringLiteral("never@example.org"), QStringLiteral("c@example.org")};
    std::vector<group_row_t> rows;
    for (bool p : {false, true}) {
        // The suffix keeps the names unique, as GoogleTest demands, since each case appears once
        // per server kind.
        auto name = [p](const char* n) { return p ? (std::string(n) + "_pipelined") : std::string(n); };
        rows.push_back({name("mail_451"), p, {}, QStringLiteral("busy@example.org"), two, E::TemporaryFailure,
            smtp_stage_t::mail, {451, 451}, "pending"});
        rows.push_back({name("mail_550"), p, {}, QStringLiteral("refused@example.org"), two, E::PermanentFailure,
            smtp_stage_t::mail, {550, 550}, "failed"});
        rows.push_back({name("data_451"), p, {}, QStringLiteral("data-busy@example.org"), two, E::TemporaryFailure,
            smtp_stage_t::data, {451, 451}, "pending"});
        // The codes follow the order of the recipients: 451, 550 and 250. The one accepted address
        // carries the transfer to the message stage, and the 451 leaves the whole entry pending.
        rows.push_back({name("rcpt_mix"), p, {}, QStringLiteral("alarm@example.org"), mix, E::SomeRecipientsRejected,
            smtp_stage_t::message, {451, 550, 250}, "pending"});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(table, smtp_exim_groups, ::testing::ValuesIn(eximRows()),
    [](::testing::TestParamInfo<group_row_t> const& i) { return i.param.name; });

// Exim announces SIZE 20480. A message of 20,000 octets whose stuffed form
// is over 21,000 goes (declared as 20000); one of 20,481 is refused before
// MAIL, and Exim sees no MAIL at all.
TEST_F(smtp_exim, size_is_declared_without_stuffing_and_a_larger_message_never_goes) {
    QByteArray const fits = message(20000);
    // Guards the test itself: 1423 dotted lines gain one octet each, so the stuffed form is past
    // 20480 while the message is not. Without that gap the test could not tell which size was
    // declared.
    ASSERT_GT(smtp_connection_t::dotStuff(fits).size(), 21000);
    smtp_outcome_t const sent =
        smtp_transfer_t(settings(true))
            .sendMessage(QStringLiteral("size-fits@example.org"), {QStringLiteral("to@example.org")}, fits);
    EXPECT_TRUE(sent.ok) << sent.message.toStdString();

    smtp_outcome_t const o =
        smtp_transfer_t(settings(true))
            .sendMessage(QStringLiteral("size-over@example.org"), {QStringLiteral("to@example.org")}, message(20481));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, int(E::PermanentFailure)) << o.message.toStdString();
    // The refusal is made by the client but reported as one at MAIL, so the policy fails the entry
    // instead of retrying it.
    EXPECT_EQ(o.stage, smtp_stage_t::mail);
    EXPECT_TRUE(o.message.contains(QLatin1String("limit is 20480 octets"))) << o.message.toStdString();
    EXPECT_EQ(smtp_outbox_policy_t::classify(o), smtp_outbox_policy_t::next_t::failed);
    QByteArray const log = exim_->mainLog();
    // Exim marks an arrival with "<=". Finding the first sender shows that the log was read, which
    // gives the absence of the second its meaning.
    EXPECT_TRUE(log.contains("<= size-fits@example.org")) << log.toStdString();
    EXPECT_FALSE(log.contains("size-over@example.org")) << log.toStdString();
}

}  // namespace
