// A hostile SMTP server, one fault per row: the client gives the fault's
// error within its time limits, and the next notification on the same
// client goes through to a healthy server and parses with Python's email
// package. Transfers go the engine's way: queued to the client's worker.
#include "email_message_t.h"
#include "loopback_smtp_t.h"
#include "smtp_client_t.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

struct fault_row_t {
    const char* name;
    QStringList serverArgs;
    smtp_client_t::SmtpError expected;
};

void PrintTo(fault_row_t const& r, std::ostream* os) { *os << r.name; }

// Hands messages to the client through a queued signal, as the engine does.
class sender_t : public QObject {
    Q_OBJECT
signals:
    void send(email_message_t message);
};

email_message_t message(QString const& subject) {
    email_message_t m;
    m.setSubject(subject);
    m.setSender(email_address_t(QStringLiteral("panel@example.org"), QStringLiteral("Panel")));
    m.setDestinationTO({email_address_t(QStringLiteral("ann@example.org"), QStringLiteral("Ann"))});
    m.setBody(QStringLiteral("<p>") + subject + QStringLiteral("</p>"));
    return m;
}

// Reply and total limits of the client in this test, in seconds.
constexpr int replyLimit = 2;
constexpr int totalLimit = 6;

class SmtpFaultStorm : public ::testing::TestWithParam<fault_row_t> {};

}  // namespace

TEST_P(SmtpFaultStorm, GivesItsErrorInTimeAndTheNextNotificationWorks) {
    fault_row_t const& row = GetParam();
    loopback_smtp_t hostile, healthy;
    ASSERT_TRUE(hostile.start(row.serverArgs));
    ASSERT_TRUE(healthy.start());

    smtp_client_t client(QStringLiteral("127.0.0.1"), hostile.port(), QStringLiteral("TCP"), QStringLiteral("panel"));
    client.setAuthMethod(QStringLiteral("NONE"));
    client.setTimeouts(2, replyLimit, totalLimit);
    sender_t sender;
    QObject::connect(&sender, &sender_t::send, &client, &smtp_client_t::connect_login_send, Qt::QueuedConnection);
    QSignalSpy delivered(&client, &smtp_client_t::delivered);

    QElapsedTimer clock;
    clock.start();
    emit sender.send(message(QStringLiteral("to the hostile server")));
    // The bound is the total limit plus room for a loaded machine.
    ASSERT_TRUE(delivered.wait((totalLimit + 20) * 1000)) << "no outcome at all";
    qint64 const took = clock.elapsed();
    ASSERT_EQ(delivered.count(), 1);
    EXPECT_FALSE(delivered.at(0).at(0).toBool());
    EXPECT_EQ(delivered.at(0).at(1).toInt(), static_cast<int>(row.expected))
        << delivered.at(0).at(2).toString().toStdString();
    EXPECT_FALSE(delivered.at(0).at(2).toString().isEmpty());
    EXPECT_LE(took, (totalLimit + 20) * 1000);
    EXPECT_TRUE(hostile.messages().isEmpty());

    client.setPort(healthy.port());
    emit sender.send(message(QStringLiteral("after the fault")));
    ASSERT_TRUE(delivered.wait(30000));
    ASSERT_EQ(delivered.count(), 2);
    EXPECT_TRUE(delivered.at(1).at(0).toBool()) << delivered.at(1).at(2).toString().toStdString();
    ASSERT_TRUE(healthy.waitForMessages(1));
    QJsonObject const parsed = healthy.parsed(0);
    EXPECT_EQ(parsed.value(QStringLiteral("headers")).toObject().value(QStringLiteral("Subject")).toArray(),
        QJsonArray{QStringLiteral("after the fault")})
        << QJsonDocument(parsed).toJson().toStdString();
    EXPECT_TRUE(smtp_client_t::waitForPendingTransfers(10000));
}

INSTANTIATE_TEST_SUITE_P(faults, SmtpFaultStorm,
    ::testing::Values(
        fault_row_t{"drop_mid_data", {QStringLiteral("--drop-in-data")}, smtp_client_t::ConnectionDropped},
        fault_row_t{
            "greeting_421", {QStringLiteral("--reply"), QStringLiteral("EHLO=421")}, smtp_client_t::TemporaryFailure},
        fault_row_t{
            "data_421", {QStringLiteral("--reply"), QStringLiteral("DATA=421")}, smtp_client_t::TemporaryFailure},
        fault_row_t{
            "mail_421", {QStringLiteral("--reply"), QStringLiteral("MAIL=421")}, smtp_client_t::TemporaryFailure},
        fault_row_t{"garbage", {QStringLiteral("--raw"), QStringLiteral("garbage")}, smtp_client_t::Timeout},
        // libcurl gives up on a reply beyond its 300 KiB limit and the
        // client files that as a lost connection.
        fault_row_t{"endless_lines", {QStringLiteral("--raw"), QStringLiteral("endless-lines")},
            smtp_client_t::ConnectionDropped},
        fault_row_t{"endless_line", {QStringLiteral("--raw"), QStringLiteral("endless-line")},
            smtp_client_t::ConnectionDropped},
        fault_row_t{"stops_answering", {QStringLiteral("--silent")}, smtp_client_t::Timeout},
        fault_row_t{"stops_answering_after_data", {QStringLiteral("--delay-data"), QStringLiteral("60")},
            smtp_client_t::Timeout}),
    [](::testing::TestParamInfo<fault_row_t> const& info) { return std::string(info.param.name); });

#include "smtp_fault_storm_test.moc"
