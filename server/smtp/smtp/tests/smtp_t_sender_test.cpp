// The sender of notifications and test e-mails: the stored sender when set,
// else the user name when it is an address; with neither nothing is sent
// (MissingSender). Checked on the wire, against the loopback receiver, and
// read back with Python's email package.
#include "engine_fixture_t.h"

#include "smtp_delivery_monitor_t.h"
#include "smtp_t.h"

#include <QSignalSpy>

#include <atomic>
#include <thread>

using database::persistent::objects::ps_email_notify_t;
using database::persistent::objects::ps_smtp_notify_t;
using smtp_engine::smtp_t;

namespace {

struct sender_row_t {
    const char* name;
    const char* user;
    const char* sender;    // stored sender ("" none)
    const char* expected;  // envelope sender and From; null: MissingSender, nothing sent
};

void PrintTo(sender_row_t const& r, std::ostream* os) { *os << r.name; }

// The outcomes of the asynchronous transfers finished while alive.
struct outcomes_t {
    outcomes_t() {
        id = smtp_delivery_monitor_t::addObserver([this](bool, int value, QString const&) {
            std::lock_guard<std::mutex> lock(mutex);
            values.push_back(value);
        });
    }
    ~outcomes_t() { smtp_delivery_monitor_t::removeObserver(id); }
    std::vector<int> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
    int id = 0;
    std::mutex mutex;
    std::vector<int> values;
};

class EngineSender : public engine_fixture_t, public ::testing::WithParamInterface<sender_row_t> {
protected:
    ps_smtp_notify_t settings() const {
        ps_smtp_notify_t s = settingsFor(server, QString::fromLatin1(GetParam().user));
        s.setSender(QString::fromLatin1(GetParam().sender));
        return s;
    }

    // The envelope sender and the From header of message i.
    void expectSentFrom(int i, QString const& address) {
        EXPECT_EQ(server.messages().at(i).value("mail_from").toString(), address);
        QJsonArray const from = server.parsed(i).value("headers").toObject().value("From").toArray();
        ASSERT_EQ(from.size(), 1);
        EXPECT_EQ(from.at(0).toString(), address);
    }
};

TEST_P(EngineSender, NotificationsFollowTheRule) {
    sender_row_t const row = GetParam();
    ASSERT_TRUE(db->storeSMTP(settings()));
    outcomes_t outcomes;
    smtp_t engine(db.get());
    engine.sendEmails({ps_email_notify_t("ann@example.org", "Ann")}, "S", "B");
    ASSERT_TRUE(waitFor([&] { return !outcomes.taken().empty(); }, 20000));
    if (row.expected) {
        EXPECT_EQ(outcomes.taken(), std::vector<int>{smtp_client_t::NoError});
        ASSERT_TRUE(server.waitForMessages(1));
        expectSentFrom(0, QString::fromLatin1(row.expected));
    } else {
        EXPECT_EQ(outcomes.taken(), std::vector<int>{smtp_client_t::MissingSender});
        EXPECT_TRUE(server.messages().isEmpty());
        EXPECT_FALSE(server.dialogue().contains("MAIL FROM", Qt::CaseInsensitive)) << "nothing may reach the server";
    }
}

TEST_P(EngineSender, TestEmailsFollowTheRule) {
    sender_row_t const row = GetParam();
    ASSERT_FALSE(db->addEmail("ann@example.org", "Ann").isEmpty());
    smtp_t engine(db.get());
    QSignalSpy spy(&engine, SIGNAL(onSMTPNotification(QString, int, QStringList)));
    engine.test_email(settings());
    ASSERT_EQ(spy.size(), 1);
    if (row.expected) {
        EXPECT_EQ(spy.at(0).at(1).toInt(), int(smtp_client_t::NoError));
        ASSERT_EQ(server.messages().size(), 1);
        expectSentFrom(0, QString::fromLatin1(row.expected));
    } else {
        EXPECT_EQ(spy.at(0).at(1).toInt(), int(smtp_client_t::MissingSender));
        EXPECT_TRUE(server.messages().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Rule, EngineSender,
    ::testing::Values(sender_row_t{"stored_sender", "apikey", "alerts@example.org", "alerts@example.org"},
        sender_row_t{
            "stored_sender_before_an_address_user", "panel@example.org", "alerts@example.org", "alerts@example.org"},
        sender_row_t{"user_name_that_is_an_address", "panel@example.org", "", "panel@example.org"},
        sender_row_t{"neither", "apikey", "", nullptr},
        // "@" alone does not make an address.
        sender_row_t{"user_name_with_at_but_no_address", "panel team@example.org", "", nullptr}),
    [](auto const& info) { return std::string(info.param.name); });

// Delivers the change notice and then the rebuild it queues.
void runQueuedRebuild(QObject* engine) {
    for (int i = 0; i < 2; ++i) QCoreApplication::sendPostedEvents(engine, 0);
}

}  // namespace

class EngineSenderRace : public engine_fixture_t {};

// A stored sender set later applies to the next notification; notifications
// sent directly from another thread while rebuilds rewrite the sender each
// get one of the senders, whole. Only the notifications that arrive are
// checked: one emitted from a foreign thread just as a rebuild releases the
// client it was queued to goes with that client (the engine's contract is
// queued calls on its own thread, where this cannot happen).
// (ThreadSanitizer cannot judge this test: Qt's uninstrumented cross-thread
// hand-over of queued calls and of objects made on a foreign thread fills
// its report; the AddressSanitizer stage runs it.)
TEST_F(EngineSenderRace, SenderFollowsSettingsChangesAlsoWhileSendingFromAnotherThread) {
    auto withSender = [&](QString const& sender) {
        ps_smtp_notify_t s = settingsFor(server, QStringLiteral("apikey"));
        s.setSender(sender);
        return s;
    };
    QStringList const senders{"first@example.org", "second@example.org"};
    ASSERT_TRUE(db->storeSMTP(withSender(senders[0])));
    smtp_t engine(db.get());

    int const rounds = 50;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; i < rounds; ++i)
            engine.sendEmails({ps_email_notify_t("ann@example.org", "Ann")}, QStringLiteral("S%1").arg(i), "B");
        done = true;
    });
    for (int i = 0; !done; ++i) {
        ASSERT_TRUE(db->storeSMTP(withSender(senders[i % 2])));
        runQueuedRebuild(&engine);
        QCoreApplication::sendPostedEvents();
    }
    sender.join();
    QCoreApplication::sendPostedEvents();
    ASSERT_TRUE(smtp_client_t::waitForPendingTransfers(60000));
    int const arrived = server.messages().size();
    EXPECT_GT(arrived, 0);
    for (QJsonObject const& m : server.messages())
        EXPECT_TRUE(senders.contains(m.value("mail_from").toString())) << m.value("mail_from").toString().toStdString();

    ASSERT_TRUE(db->storeSMTP(withSender("third@example.org")));
    runQueuedRebuild(&engine);
    engine.sendEmails({ps_email_notify_t("ann@example.org", "Ann")}, "last", "B");
    ASSERT_TRUE(server.waitForMessages(arrived + 1, 20000));
    EXPECT_EQ(server.messages().last().value("mail_from").toString(), "third@example.org");
}
