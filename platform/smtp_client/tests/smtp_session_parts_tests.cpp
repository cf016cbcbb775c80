// The parts of a session seen at their seams: the one mapping of a refusal
// to a failure, and the states of the dialer, the handshake and the
// session, each changed through its one setter, which logs the transition.

#include "smtp_connection_t.h"
#include "smtp_error_t.h"
#include "smtp_failure_t.h"
#include "smtp_handshake_t.h"
#include "smtp_peer_t.h"
#include "smtp_reply_t.h"

#include "classlogs.h"

#include <QStringList>

#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

using E = smtp_error_t;

// --- a refusal at a stage ------------------------------------------------------------------

struct refusal_row_t {
    const char* name;
    smtp_stage_t stage;
    int code;
    // The smtp_error_t value the failure must carry.
    int value;
    const char* what;
    bool keepsText;  // the reply's text reaches the failure
};

void PrintTo(refusal_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_refusal : public ::testing::TestWithParam<refusal_row_t> {};

TEST_P(smtp_refusal, maps_to_one_failure) {
    refusal_row_t const r = GetParam();
    // The text holds a password on purpose: a row with keepsText false then shows that a reply
    // quoting a credential does not bring it into the failure.
    smtp_reply_t const reply(r.code, {QByteArray("4.7.0 said with password hunter2")});
    smtp_failure_t const f = smtp_failure_t::ofReply(r.stage, reply);
    EXPECT_EQ(f.value, r.value);
    EXPECT_EQ(f.stage, r.stage);
    EXPECT_EQ(f.code, r.code);
    EXPECT_EQ(f.what, QLatin1String(r.what));
    // An empty string is demanded, not just a different one, when the text must be held back.
    EXPECT_EQ(f.reply, r.keepsText ? reply.text() : QString());
}

// The first digit of the code separates a temporary failure from a lasting one, and the stage
// picks the wording and, for recipients and login, the value as well. So 550 is PermanentFailure
// at mail but AllRecipientsRejected at rcpt, while 450 at rcpt stays a TemporaryFailure.
INSTANTIATE_TEST_SUITE_P(table, smtp_refusal,
    ::testing::Values(
        refusal_row_t{"greeting_421", smtp_stage_t::greeting, 421, E::TemporaryFailure, "temporary failure", true},
        refusal_row_t{"greeting_554", smtp_stage_t::greeting, 554, E::PermanentFailure, "permanent failure", true},
        refusal_row_t{"ehlo_451", smtp_stage_t::ehlo, 451, E::TemporaryFailure, "temporary failure", true},
        refusal_row_t{"mail_452", smtp_stage_t::mail, 452, E::TemporaryFailure, "temporary failure", true},
        refusal_row_t{"mail_550", smtp_stage_t::mail, 550, E::PermanentFailure, "permanent failure", true},
        refusal_row_t{"data_451", smtp_stage_t::data, 451, E::TemporaryFailure, "temporary failure", true},
        // Anything but 354 refuses DATA; only a 4xx is worth a retry.
        refusal_row_t{"data_250", smtp_stage_t::data, 250, E::PermanentFailure, "permanent failure", true},
        refusal_row_t{"message_552", smtp_stage_t::message, 552, E::PermanentFailure, "permanent failure", true},
        refusal_row_t{
            "rcpt_450", smtp_stage_t::rcpt, 450, E::TemporaryFailure, "temporary failure of every recipient", true},
        refusal_row_t{
            "rcpt_550", smtp_stage_t::rcpt, 550, E::AllRecipientsRejected, "the server refused every recipient", true},
        // AUTH replies may quote what was sent: never their text.
        refusal_row_t{
            "auth_454", smtp_stage_t::auth, 454, E::TemporaryFailure, "temporary failure of the login", false},
        refusal_row_t{"auth_535", smtp_stage_t::auth, 535, E::LoginDenied, "login denied", false}),
    [](::testing::TestParamInfo<refusal_row_t> const& i) { return std::string(i.param.name); });

// Every recipient refused: a temporary failure only when every refusal was.
TEST(smtp_refusal, of_every_recipient_is_temporary_only_when_every_refusal_was) {
    // The last argument outweighs the code: a 450 with false is AllRecipientsRejected because some
    // other refusal was final, and a 550 with true is still TemporaryFailure.
    EXPECT_EQ(smtp_failure_t::ofReply(smtp_stage_t::rcpt, 450, QStringLiteral("450 x"), false).value,
        E::AllRecipientsRejected);
    EXPECT_EQ(
        smtp_failure_t::ofReply(smtp_stage_t::rcpt, 550, QStringLiteral("550 x"), true).value, E::TemporaryFailure);
}

// --- the states and their setters ------------------------------------------------------------

// The transitions the parts log, per setter, as "from -> to", for one server.
class transitions_t {
public:
    // The tag is the server's address as it stands in the log messages. The colon and space after
    // the port matter: without them port 2525 would also match a message about port 25250.
    explicit transitions_t(int port) : tag_(QStringLiteral("127.0.0.1:%1: ").arg(port)) {
        id_ = utility::logs::classlogs::getInstance()->addObserver([this](utility::logs::record_t const& r) {
            // Only the two kinds of setter count; other records, even about the same server, would
            // break the exact comparison of the chains.
            if (!r.function.endsWith(QLatin1String("::setState")) && !r.function.endsWith(QLatin1String("::setPhase")))
                return;
            int const at = r.message.indexOf(tag_);
            if (at < 0) return;
            // The lock is taken after the filters, so unrelated records do not wait for it. It
            // guards the three containers against a record arriving while the test reads them.
            std::lock_guard<std::mutex> lock(mutex_);
            levels_.push_back(r.level);
            byUnit_[r.function] << r.message.mid(at + tag_.size());
            // The message is kept whole here, since the search for the password must cover the
            // part before the tag too.
            all_ << r.message;
        });
    }
    // The observer captured this object, so it has to be removed before the members it writes to
    // are gone.
    ~transitions_t() { utility::logs::classlogs::getInstance()->removeObserver(id_); }

    // Gives a copy made under the lock. A setter that logged nothing yields an empty list, because
    // the map's operator[] creates the missing entry.
    QStringList of(QString const& function) {
        std::lock_guard<std::mutex> lock(mutex_);
        return byUnit_[function];
    }
    std::vector<int> levels() {
        std::lock_guard<std::mutex> lock(mutex_);
        return levels_;
    }
    QStringList all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return all_;
    }

private:
    QString tag_;
    int id_ = 0;
    std::mutex mutex_;
    std::map<QString, QStringList> byUnit_;
    std::vector<int> levels_;
    QStringList all_;
};

// Turns a path of states into the transitions between neighbours: {"closed", "connecting", "open"}
// gives "closed -> connecting" and "connecting -> open". The first state only sets `previous`, so
// a path of one state gives an empty list.
QStringList chain(std::initializer_list<const char*> states) {
    QStringList out;
    char const* previous = nullptr;
    for (char const* s : states) {
        if (previous) out << QStringLiteral("%1 -> %2").arg(QLatin1String(previous), QLatin1String(s));
        previous = s;
    }
    return out;
}

struct states_row_t {
    const char* name;
    // Options for the test server that make it offer TLS, ask for a login, or misbehave at one
    // step.
    QStringList serverArgs;
    smtp_connection_t::tls_t tls;
    bool login;
    int expectedValue;  // of the transaction
    // The expected transitions of the three parts, complete and in order, as chain() builds them.
    QStringList dialer;
    QStringList handshake;
    QStringList session;
};

void PrintTo(states_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_part_states : public ::testing::TestWithParam<states_row_t> {};

// One session from open to quit: every transition of every part is logged
// once, at level 6, in order, each from the state the last one reached,
// and no record holds the password.
TEST_P(smtp_part_states, each_transition_is_logged_once) {
    states_row_t const r = GetParam();
    smtp_peer_t peer(r.serverArgs);
    ASSERT_TRUE(peer.started());
    // Must exist before the connection does, or the first transitions would be missed; it needs
    // the port, so it comes after the peer.
    transitions_t seen(peer.port());
    smtp_connection_t::config_t cfg;
    cfg.host = QStringLiteral("127.0.0.1");
    cfg.port = peer.port();
    cfg.tls = r.tls;
    cfg.clientName = QStringLiteral("client.example.org");
    cfg.connectLimit = std::chrono::seconds(5);
    cfg.replyLimit = std::chrono::seconds(5);
    // Without TLS there is no certificate to check, so the store is left unset; with it, the store
    // holds the CA that vouches for the test server.
    if (r.tls != smtp_connection_t::tls_t::none) {
        QString error;
        cfg.caStore = ca_store_t::forFile(peer.caFile(), &error);
        ASSERT_TRUE(cfg.caStore) << error.toStdString();
    }
    // One deadline covers open, login and transaction together, while the two limits above are
    // five seconds each.
    auto const deadline = smtp_connection_t::clock_t::now() + std::chrono::seconds(20);
    {
        // The inner scope destroys the connection before the chains are compared, so whatever
        // closing it logs is already in.
        smtp_connection_t c(cfg);
        smtp_connection_t::failure_t f;
        ASSERT_TRUE(c.open(deadline, &f)) << f.what.toStdString();
        if (r.login) {
            ASSERT_TRUE(c.login(smtp_auth_t::mechanism_t::plain, "u", "hunter2", deadline, &f)) << f.what.toStdString();
        }
        smtp_connection_t::transaction_t t;
        bool const sent =
            c.transact("a@example.org", {"b@example.org"}, "Subject: x\r\n\r\nbody\r\n", deadline, &t, &f);
        // The failure is read only when the transaction did not go through; success is turned into
        // NoError so that one column serves both kinds of row.
        EXPECT_EQ(sent ? int(E::NoError) : f.value, r.expectedValue) << f.what.toStdString();
        // Called after a refused or dropped transaction too, which is why those rows also end in
        // "down" and "closed".
        c.quit();
    }
    // The lists are compared as one string: a missing, extra or misplaced transition fails, and
    // the message prints both paths in full.
    auto text = [](QStringList const& l) { return l.join(QStringLiteral(", ")).toStdString(); };
    EXPECT_EQ(text(seen.of(QStringLiteral("smtp_dialer_t::setState"))), text(r.dialer));
    EXPECT_EQ(text(seen.of(QStringLiteral("smtp_handshake_t::setPhase"))), text(r.handshake));
    EXPECT_EQ(text(seen.of(QStringLiteral("smtp_session_t::setState"))), text(r.session));
    for (int level : seen.levels()) EXPECT_EQ(level, utility::logs::Trace);
    // The login row sends this very password, so a setter that logged it would be caught here.
    for (QString const& m : seen.all()) EXPECT_FALSE(m.contains(QLatin1String("hunter2"))) << m.toStdString();
}

// The dialer takes this path in each row of the table: a refusal or a drop after connecting does
// not change how the socket is opened and released.
QStringList const openAndClose = chain({"closed", "connecting", "open", "releasing", "closed"});
// "transaction" comes twice because the session returns to it once the data is out and the reply
// to the message is still awaited. The row dropped_in_data goes down from exactly that second
// visit.
QStringList const oneMessage = chain({"down", "ready", "transaction", "data", "transaction", "ready", "down"});

// The handshake paths differ by where TLS comes in: starttls passes "ehlo" twice, since EHLO is
// said again over the encrypted connection, while implicit TLS comes before the greeting. A
// refused MAIL never reaches "data" but returns to "ready", so the session could still say
// goodbye.
INSTANTIATE_TEST_SUITE_P(table, smtp_part_states,
    ::testing::Values(states_row_t{"plain", {}, smtp_connection_t::tls_t::none, false, E::NoError, openAndClose,
                          chain({"tcp", "greeting", "ehlo", "done"}), oneMessage},
        states_row_t{"starttls_login",
            {QStringLiteral("--tls"), QStringLiteral("starttls"), QStringLiteral("--user"), QStringLiteral("u"),
                QStringLiteral("--password"), QStringLiteral("hunter2")},
            smtp_connection_t::tls_t::starttls, true, E::NoError, openAndClose,
            chain({"tcp", "greeting", "ehlo", "starttls", "tls", "ehlo", "done"}),
            chain({"down", "ready", "auth", "ready", "transaction", "data", "transaction", "ready", "down"})},
        states_row_t{"implicit_tls", {QStringLiteral("--tls"), QStringLiteral("implicit")},
            smtp_connection_t::tls_t::implicit, false, E::NoError, openAndClose,
            chain({"tcp", "implicit_tls", "greeting", "ehlo", "done"}), oneMessage},
        states_row_t{"ehlo_refused_helo", {QStringLiteral("--reply"), QStringLiteral("EHLO=500x1")},
            smtp_connection_t::tls_t::none, false, E::NoError, openAndClose,
            chain({"tcp", "greeting", "ehlo", "helo", "done"}), oneMessage},
        states_row_t{"mail_refused", {QStringLiteral("--reply"), QStringLiteral("MAIL=550")},
            smtp_connection_t::tls_t::none, false, E::PermanentFailure, openAndClose,
            chain({"tcp", "greeting", "ehlo", "done"}), chain({"down", "ready", "transaction", "ready", "down"})},
        // Dropped in the message data: the data went, the reply never
        // comes, down without a goodbye.
        states_row_t{"dropped_in_data", {QStringLiteral("--drop-in-data")}, smtp_connection_t::tls_t::none, false,
            E::ConnectionDropped, openAndClose, chain({"tcp", "greeting", "ehlo", "done"}),
            chain({"down", "ready", "transaction", "data", "transaction", "down"})}),
    [](::testing::TestParamInfo<states_row_t> const& i) { return std::string(i.param.name); });

}  // namespace

// --- libcurl's part as its trace shows it --------------------------------------------------------

namespace {

using phase_t = smtp_handshake_t::phase_t;

struct trace_row_t {
    const char* name;
    smtp_connection_t::tls_t tls;
    // The cuts between pieces need not fall at line ends; the reader has to join them itself.
    std::vector<const char*> pieces;  // what the trace shows of the server, piece by piece
    phase_t phase;
    smtp_stage_t stage;
    // The code of the reply that stopped the handshake, 0 when none did.
    int refusal;
    QStringList offered;  // keywords offers() must find
    QStringList mechanisms;
    // The number given with the SIZE keyword, 0 when the server named none.
    qint64 sizeLimit;
};

void PrintTo(trace_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_trace_reader : public ::testing::TestWithParam<trace_row_t> {};

// Drives the handshake by hand with no server behind it: the bytes go straight to serverBytes(),
// and the result is read from its phase, stage and collected offers.
TEST_P(smtp_trace_reader, follows_the_server_in_any_pieces) {
    trace_row_t const r = GetParam();
    smtp_connection_config_t cfg;
    cfg.host = QStringLiteral("127.0.0.1");
    cfg.tls = r.tls;
    smtp_secrets_t secrets;
    smtp_handshake_t h(cfg, &secrets, nullptr, nullptr);
    // Only the address family is filled in; the test opens no socket to it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    h.reset(reinterpret_cast<sockaddr const*>(&a), sizeof a, smtp_handshake_t::clock_t::now());
    for (char const* p : r.pieces) h.serverBytes(p, std::strlen(p));
    // Names are compared instead of enum values so that a mismatch prints readable words; the
    // std::string on one side makes it a comparison of text, not of pointers.
    EXPECT_EQ(smtp_handshake_t::phaseName(h.phase()), std::string(smtp_handshake_t::phaseName(r.phase)));
    EXPECT_EQ(h.stage(), r.stage);
    EXPECT_EQ(h.refusalCode(), r.refusal);
    // Checks that the listed keywords are present and does not object to others, whereas the
    // mechanisms below must match in full and in order.
    for (QString const& k : r.offered) EXPECT_TRUE(h.offers(k.toLatin1())) << k.toStdString();
    EXPECT_EQ(h.authMechanisms(), r.mechanisms);
    EXPECT_EQ(h.sizeLimit(), r.sizeLimit);
}

using tls_t = smtp_connection_t::tls_t;

// A dash after the code means more lines follow, so a reply counts at its last line. In
// pieces_cut_anywhere the fragments "2", "20 h", "i\r" and "\n" join to "220 hi", and the bare
// "250" closes the EHLO reply. The 500 to EHLO leaves no refusal behind once HELO gets its 250,
// while a refused greeting stays in its phase with 554. With starttls configured, the offer
// decides whether the phase moves on to starttls or straight to done.
INSTANTIATE_TEST_SUITE_P(table, smtp_trace_reader,
    ::testing::Values(
        trace_row_t{"plain_in_whole_replies", tls_t::none,
            {"220 hi\r\n", "250-x.example\r\n250-PIPELINING\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 1000\r\n"},
            phase_t::done, smtp_stage_t::ehlo, 0, {QStringLiteral("PIPELINING"), QStringLiteral("SIZE")},
            {QStringLiteral("PLAIN"), QStringLiteral("LOGIN")}, 1000},
        // Lines cut anywhere, the CR apart from its LF, a last line of just the code.
        trace_row_t{"pieces_cut_anywhere", tls_t::none,
            {"2", "20 h", "i\r", "\n250-x\r\n25", "0-AUTH=CRAM-MD5\r", "\n250\r\n"}, phase_t::done, smtp_stage_t::ehlo,
            0, {}, {QStringLiteral("CRAM-MD5")}, 0},
        trace_row_t{"starttls_offered", tls_t::starttls, {"220 hi\r\n250-x\r\n250 STARTTLS\r\n"}, phase_t::starttls,
            smtp_stage_t::starttls, 0, {QStringLiteral("STARTTLS")}, {}, 0},
        trace_row_t{"starttls_accepted", tls_t::starttls, {"220 hi\r\n250-x\r\n250 STARTTLS\r\n", "220 go ahead\r\n"},
            phase_t::tls, smtp_stage_t::tls, 0, {QStringLiteral("STARTTLS")}, {}, 0},
        trace_row_t{"starttls_not_offered", tls_t::starttls, {"220 hi\r\n250-x\r\n250 8BITMIME\r\n"}, phase_t::done,
            smtp_stage_t::ehlo, 0, {QStringLiteral("8BITMIME")}, {}, 0},
        trace_row_t{"greeting_refused", tls_t::none, {"554-go\r\n554 away\r\n"}, phase_t::greeting,
            smtp_stage_t::greeting, 554, {}, {}, 0},
        trace_row_t{"ehlo_refused_helo_accepted", tls_t::none, {"220 hi\r\n", "500 no EHLO\r\n", "250 hello\r\n"},
            phase_t::done, smtp_stage_t::ehlo, 0, {}, {}, 0},
        // Only coded lines count: noise before the greeting moves nothing.
        trace_row_t{"noise_is_passed_over", tls_t::none, {"hello there\r\n", "22\r\n", "220 hi\r\n"}, phase_t::ehlo,
            smtp_stage_t::ehlo, 0, {}, {}, 0}),
    [](::testing::TestParamInfo<trace_row_t> const& i) { return std::string(i.param.name); });

// What libcurl's end means, from what the trace showed last.
TEST(smtp_trace_reader, a_refusal_in_libcurls_part_is_the_failure) {
    smtp_connection_config_t cfg;
    cfg.host = QStringLiteral("127.0.0.1");
    cfg.tls = tls_t::starttls;
    smtp_secrets_t secrets;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    {
        smtp_handshake_t h(cfg, &secrets, nullptr, nullptr);
        h.reset(reinterpret_cast<sockaddr const*>(&a), sizeof a, smtp_handshake_t::clock_t::now());
        char const greeting[] = "421 busy\r\n";
        // The size less one leaves out the terminating NUL, which the server would not send.
        h.serverBytes(greeting, sizeof greeting - 1);
        // The libcurl code and text passed in are generic; the 421 seen in the trace decides the
        // value, stage and code of the failure.
        smtp_failure_t const f = h.failure(CURLE_WEIRD_SERVER_REPLY, QStringLiteral("weird"));
        EXPECT_EQ(f.value, E::TemporaryFailure);
        EXPECT_EQ(f.stage, smtp_stage_t::greeting);
        EXPECT_EQ(f.code, 421);
        EXPECT_EQ(f.reply, QStringLiteral("421 busy"));
        // The server was refused at its greeting and no QUIT has been said, so a goodbye is still
        // due.
        EXPECT_TRUE(h.owesGoodbye());
    }
    {
        smtp_handshake_t h(cfg, &secrets, nullptr, nullptr);
        h.reset(reinterpret_cast<sockaddr const*>(&a), sizeof a, smtp_handshake_t::clock_t::now());
        // Greeting, EHLO reply and the refusal of STARTTLS arrive in one piece, so the reader has
        // to pass through three phases within a single call.
        char const refused[] = "220 hi\r\n250-x\r\n250 STARTTLS\r\n454 4.7.0 not now\r\n";
        h.serverBytes(refused, sizeof refused - 1);
        smtp_failure_t f;
        // Starts as false so that the true expected below can only come from the call.
        bool keepUp = false;
        EXPECT_FALSE(h.tlsAsConfigured(&f, &keepUp));
        EXPECT_TRUE(keepUp);  // for the goodbye in the clear
        // A refused STARTTLS gets the same value as one that was never offered. The 4xx does not
        // make it a TemporaryFailure here, though the code and the reply text are kept.
        EXPECT_EQ(f.value, E::StartTlsNotOffered);
        EXPECT_EQ(f.stage, smtp_stage_t::starttls);
        EXPECT_EQ(f.code, 454);
        EXPECT_EQ(f.reply, QStringLiteral("454 4.7.0 not now"));
        EXPECT_FALSE(h.owesGoodbye());  // a STARTTLS refusal leaves libcurl's part done
    }
}

}  // namespace
