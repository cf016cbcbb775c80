// The benchmarks' sink answers what real clients send: pipelined groups in
// order, data split anywhere, STARTTLS and AUTH PLAIN (Python's smtplib as
// the peer).
#include "fast_sink_t.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Writes the dialogue (in one write or a byte a write), then reads the
// replies until the sink closes the connection.
std::string talk(int port, std::string const& dialogue, bool byteByByte) {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        // Returned as if it were the sink's replies, so a refused connection fails the caller's
        // comparison with a readable text.
        return "connect failed";
    }
    // With Nagle's algorithm off, one-byte writes are not held back and gathered into larger
    // segments, so the sink can meet a command, a CRLF or the final dot split at any position.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The header has no increment: i advances by what send() accepted, so a partial write resumes
    // at the first unsent byte. The whole dialogue goes out before any reply is read.
    for (size_t i = 0; i < dialogue.size();) {
        size_t const n = byteByByte ? 1 : dialogue.size() - i;
        // MSG_NOSIGNAL makes a write to a closed connection return an error. Without it SIGPIPE
        // would end the whole test program.
        ssize_t const w = ::send(fd, dialogue.data() + i, n, MSG_NOSIGNAL);
        // Only the sending stops here; the replies that arrived before the failure are still read
        // and compared.
        if (w <= 0) break;
        i += size_t(w);
    }
    std::string replies;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    // The normal end is read() returning 0 when the sink closes after QUIT. A dialogue that leaves
    // the connection open ends only after 10 s without data, which is why each row finishes with
    // QUIT.
    while (::poll(&p, 1, 10000) > 0) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        replies.append(buffer, size_t(n));
    }
    ::close(fd);
    return replies;
}

// One row of the table: what the client sends and what the sink must have answered, counted and
// kept afterwards.
struct dialogue_t {
    const char* name;
    std::string sent;
    std::string replies;  // after the greeting
    long messages;
    // The text after dot removal and without the closing dot line: "..leading" on the wire is kept
    // as ".leading", "..." as "..". It is empty both for an empty message and when there was none;
    // the messages count tells the two apart.
    std::string first;  // the first message as kept
};

// Names the row in a failure.
void PrintTo(dialogue_t const& d, std::ostream* os) { *os << d.name; }

// The EHLO reply of a sink without a certificate, hence no STARTTLS line. The hyphen after 250
// marks a continued reply, the space its last line.
std::string const kEhlo = "250-sink\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 AUTH PLAIN\r\n";

// The second member of the parameter is talk()'s byteByByte.
class fast_sink_dialogue : public ::testing::TestWithParam<std::tuple<dialogue_t, bool>> {};

TEST_P(fast_sink_dialogue, answersInOrderAndCountsMessages) {
    dialogue_t const& d = std::get<0>(GetParam());
    fast_sink_t sink;
    ASSERT_TRUE(sink.ok());
    EXPECT_EQ(talk(sink.port(), d.sent, std::get<1>(GetParam())), "220 sink ESMTP\r\n" + d.replies);
    // Read only after talk() has returned, when the dialogue is over. The sink is new in each
    // test, so its count holds this row's messages alone.
    EXPECT_EQ(sink.messages(), d.messages);
    EXPECT_EQ(sink.firstMessage(), d.first);
}

// Each reply in a write of its own: the same replies, in the same order.
TEST_P(fast_sink_dialogue, answersTheSameWithAReplyPerWrite) {
    dialogue_t const& d = std::get<0>(GetParam());
    fast_sink_t sink;
    ASSERT_TRUE(sink.ok());
    // Set before talk() connects, so that it covers the greeting too.
    sink.setReplyPerWrite(true);
    EXPECT_EQ(talk(sink.port(), d.sent, std::get<1>(GetParam())), "220 sink ESMTP\r\n" + d.replies);
    EXPECT_EQ(sink.messages(), d.messages);
    EXPECT_EQ(sink.firstMessage(), d.first);
}

// Five rows, each in one write and byte by byte, give ten parameters; both TEST_P bodies run on
// each, so twenty tests.
INSTANTIATE_TEST_SUITE_P(dialogues, fast_sink_dialogue,
    ::testing::Combine(
        ::testing::Values(dialogue_t{"pipelined_group",
                              "EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nRCPT TO:<e@f>\r\nDATA\r\n"
                              "Subject: s\r\n\r\nbody\r\n.\r\nQUIT\r\n",
                              kEhlo + "250 2.0.0 ok\r\n250 2.0.0 ok\r\n250 2.0.0 ok\r\n354 go ahead\r\n250 2.0.0 ok\r\n"
                                      "221 2.0.0 bye\r\n",
                              1, "Subject: s\r\n\r\nbody\r\n"},
            // Lines starting with a dot are stuffed on the wire (RFC 5321 4.5.2);
            // a lone dot inside a line or ".\r\n" without CRLF before it is data.
            dialogue_t{"dots_and_two_messages",
                "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n..leading\r\nmid . dot\r\n...\r\n.\r\n"
                "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nsecond\r\n.\r\nQUIT\r\n",
                "250 2.0.0 ok\r\n250 2.0.0 ok\r\n354 go ahead\r\n250 2.0.0 ok\r\n"
                "250 2.0.0 ok\r\n250 2.0.0 ok\r\n354 go ahead\r\n250 2.0.0 ok\r\n221 2.0.0 bye\r\n",
                2, ".leading\r\nmid . dot\r\n..\r\n"},
            dialogue_t{
                "empty_message", "DATA\r\n.\r\nQUIT\r\n", "354 go ahead\r\n250 2.0.0 ok\r\n221 2.0.0 bye\r\n", 1, ""},
            dialogue_t{"auth_plain_both_ways",
                "AUTH PLAIN AGEAYg==\r\nAUTH PLAIN\r\nAGEAYg==\r\nAUTH PLAIN\r\n*\r\nAUTH LOGIN\r\nQUIT\r\n",
                "235 2.7.0 ok\r\n334 \r\n235 2.7.0 ok\r\n334 \r\n501 5.7.0 cancelled\r\n"
                "504 5.5.4 unknown mechanism\r\n221 2.0.0 bye\r\n",
                0, ""},
            dialogue_t{"starttls_without_certificate", "ehlo c\r\nSTARTTLS\r\nQUIT\r\n",
                kEhlo + "454 4.7.0 TLS not available\r\n221 2.0.0 bye\r\n", 0, ""}),
        ::testing::Bool()),
    [](::testing::TestParamInfo<std::tuple<dialogue_t, bool>> const& info) {
        // Gives names such as empty_message_byte_by_byte. GoogleTest accepts only letters, digits
        // and underscores here and needs unique names, which binds the name of every new row.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_byte_by_byte" : "_one_write");
    });

// STARTTLS with the test CA, AUTH PLAIN and a burst with many recipients,
// Python's smtplib as the client.
TEST(fast_sink, startTlsAuthAndBurstWithSmtplib) {
    QTemporaryDir dir;
    QString const certs = dir.filePath(QStringLiteral("certs"));
    QProcess make;
    make.start(QStringLiteral(LIBSMTP_TEST_PYTHON),
        {QStringLiteral("-c"),
            QStringLiteral("import sys; sys.path.insert(0, sys.argv[1]); import smtp_server; "
                           "smtp_server.make_certs(sys.argv[2])"),
            QStringLiteral(LIBSMTP_TEST_DIR), certs});
    // Also false when Python could not be started at all.
    ASSERT_TRUE(make.waitForFinished(60000));
    ASSERT_EQ(make.exitCode(), 0) << make.readAllStandardError().constData();
    fast_sink_t sink(
        (certs + QStringLiteral("/server.pem")).toStdString(), (certs + QStringLiteral("/server.key")).toStdString());
    ASSERT_TRUE(sink.ok());
    QProcess client;
    // A failed assert or an exception in the script ends Python with a non-zero exit code, which
    // the check below reports with its traceback. The default context verifies the certificate
    // against ca.pem and the host 127.0.0.1.
    client.start(QStringLiteral(LIBSMTP_TEST_PYTHON),
        {QStringLiteral("-c"),
            QStringLiteral(
                "import smtplib, ssl, sys\n"
                "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]))\n"
                "s.ehlo(); assert s.has_extn('starttls') and s.has_extn('pipelining')\n"
                "s.starttls(context=ssl.create_default_context(cafile=sys.argv[2]))\n"
                "s.ehlo(); assert not s.has_extn('starttls')\n"
                "s.login('any', 'thing')\n"
                "rcpt = ['r%d@example.org' % i for i in range(100)]\n"
                "for i in range(3): s.sendmail('a@example.org', rcpt, b'Subject: %d\\r\\n\\r\\n.x\\r\\n' % i)\n"
                "s.quit()\n"),
            QString::number(sink.port()), certs + QStringLiteral("/ca.pem")});
    ASSERT_TRUE(client.waitForFinished(60000));
    EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().constData();
    // Each sendmail call is one message however many recipients it has: 3, not 300.
    EXPECT_EQ(sink.messages(), 3);
    // smtplib doubles the leading dot when sending, so a single dot here shows that the sink took
    // the extra one away.
    EXPECT_EQ(sink.firstMessage(), "Subject: 0\r\n\r\n.x\r\n");
}

}  // namespace
