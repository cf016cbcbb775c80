// The transcript tap: what an observer sees of a dialogue. AUTH arguments,
// every line the client sends during AUTH and every server reply until AUTH
// ends are hidden; the message data is only counted, however it is split
// into writes; every other line is masked with the session's secrets.

#include "smtp_reply_t.h"
#include "smtp_secrets_t.h"
#include "smtp_transcript_tap_t.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

class recorder_t : public smtp_transcript_t {
public:
    QStringList events;
    void sent(QByteArray const& line) override { events << "C: " + QString::fromUtf8(line); }
    void received(int code, QByteArray const& text, bool last) override {
        events << QStringLiteral("S: %1%2%3").arg(code).arg(last ? ' ' : '-').arg(QString::fromUtf8(text));
    }
    void dataSent(qint64 octets, qint64 lines) override { events << QStringLiteral("D: %1 %2").arg(octets).arg(lines); }
    void authenticated(QString const& mechanism, int code) override {
        events << QStringLiteral("A: %1 %2").arg(mechanism).arg(code);
    }
};

// One step of a dialogue: bytes the client writes ("C") or a reply the
// server gives ("S", lines separated by '\n').
struct step_t {
    char who;
    QByteArray bytes;
    int code = 0;
};

struct transcript_row_t {
    char const* name;
    std::vector<step_t> steps;
    QStringList expected;
};

void PrintTo(transcript_row_t const& row, std::ostream* os) { *os << row.name; }

class smtp_transcript_tap : public ::testing::TestWithParam<transcript_row_t> {};

const QByteArray kSecret = "Sekr1t-Pa55word";
const QByteArray kPlain = (QByteArray(1, '\0') + "user" + QByteArray(1, '\0') + kSecret).toBase64();

}  // namespace

TEST_P(smtp_transcript_tap, shows_the_dialogue_made_safe) {
    transcript_row_t const row = GetParam();
    smtp_secrets_t secrets;
    secrets.addSecret(kSecret);
    secrets.addWireForm(kPlain);
    secrets.addWireForm(kSecret.toBase64());
    auto recorder = std::make_shared<recorder_t>();
    smtp_transcript_tap_t tap(recorder, &secrets, QStringLiteral("mail.example.org"), QString());
    for (step_t const& s : row.steps) {
        if (s.who == 'C') {
            tap.clientBytes(s.bytes);
        } else {
            // As the channel hands them over: masked already.
            QList<QByteArray> lines;
            for (QByteArray const& l : s.bytes.split('\n')) lines << secrets.mask(l);
            tap.serverReply(smtp_reply_t(s.code, lines));
        }
    }
    EXPECT_EQ(
        recorder->events.join(QLatin1Char('\n')).toStdString(), row.expected.join(QLatin1Char('\n')).toStdString());
    QString const all = recorder->events.join('\n');
    for (QByteArray const& form : {kSecret, kSecret.toBase64(), kPlain})
        EXPECT_FALSE(all.contains(QString::fromLatin1(form.left(8)))) << all.toStdString();
}

INSTANTIATE_TEST_SUITE_P(table, smtp_transcript_tap,
    ::testing::Values(transcript_row_t{"plain_with_initial_response",
                          {{'C', "AUTH PLAIN " + kPlain + "\r\n"}, {'S', "2.7.0 ok for " + kPlain, 235}},
                          {"C: AUTH PLAIN <credentials hidden>", "S: 235 <credentials hidden>", "A: PLAIN 235"}},
        // The server quotes the user and password lines it got; a bare
        // 334 challenge hides the user name's base64 too.
        transcript_row_t{"login_steps_and_an_echoing_refusal",
            {{'C', "AUTH LOGIN\r\n"}, {'S', "VXNlcm5hbWU6", 334}, {'C', "dXNlcg==\r\n"}, {'S', "UGFzc3dvcmQ6", 334},
                {'C', kSecret.toBase64() + "\r\n"},
                {'S', "5.7.8 you sent dXNlcg== and " + kSecret.toBase64() + "\n" + kSecret, 535}, {'C', "QUIT\r\n"},
                {'S', "Bye", 221}},
            {"C: AUTH LOGIN", "S: 334 <credentials hidden>", "C: <credentials hidden>", "S: 334 <credentials hidden>",
                "C: <credentials hidden>", "S: 535 <credentials hidden>", "A: LOGIN 535", "C: QUIT", "S: 221 Bye"}},
        // A refused token: the server's 334 error and the client's empty answer.
        transcript_row_t{"xoauth2_refused_with_a_challenge",
            {{'C', "AUTH XOAUTH2 " + ("user=u\001auth=Bearer " + kSecret + "\001\001").toBase64() + "\r\n"},
                {'S', QByteArray("{\"status\":\"401\"}").toBase64(), 334}, {'C', "\r\n"},
                {'S', "5.7.8 token " + kSecret + " refused", 535}},
            {"C: AUTH XOAUTH2 <credentials hidden>", "S: 334 <credentials hidden>", "C: <credentials hidden>",
                "S: 535 <credentials hidden>", "A: XOAUTH2 535"}},
        // A reply outside AUTH that quotes the secret is masked, not hidden.
        transcript_row_t{"secret_quoted_after_auth",
            {{'C', "AUTH PLAIN " + kPlain + "\r\n"}, {'S', "ok", 235}, {'C', "MAIL FROM:<a@example.org>\r\n"},
                {'S', "sender " + kSecret + " refused", 550}},
            {"C: AUTH PLAIN <credentials hidden>", "S: 235 <credentials hidden>", "A: PLAIN 235",
                "C: MAIL FROM:<a@example.org>", "S: 550 sender **** refused"}},
        // A pipelined group, then the data in pieces that split the final
        // CRLF "." CRLF: one summary, without the final "." line.
        transcript_row_t{"pipelined_group_and_data_in_pieces",
            {{'C', "MAIL FROM:<a@example.org> SIZE=20\r\nRCPT TO:<b@example.org>\r\nDATA\r\n"}, {'S', "OK", 250},
                {'S', "OK", 250}, {'S', "go ahead", 354}, {'C', "Subject: x\r\n\r\n..a dotted line"}, {'C', "\r\n"},
                {'C', ".\r\n"}, {'S', "queued", 250}},
            {"C: MAIL FROM:<a@example.org> SIZE=20", "C: RCPT TO:<b@example.org>", "C: DATA", "S: 250 OK", "S: 250 OK",
                "S: 354 go ahead", "D: 31 3", "S: 250 queued"}},
        // Every recipient refused after a pipelined 354: the empty message.
        transcript_row_t{"empty_message_after_refusals",
            {{'S', "go ahead", 354}, {'C', ".\r\n"}, {'S', "no message", 554}},
            {"S: 354 go ahead", "D: 0 0", "S: 554 no message"}},
        // Message data that holds an AUTH line is data, never a command;
        // a command split over two writes is one line.
        transcript_row_t{"auth_text_in_data_and_split_command",
            {{'S', "go ahead", 354}, {'C', "AUTH PLAIN " + kPlain + "\r\n.\r\n"}, {'S', "queued", 250}, {'C', "RS"},
                {'C', "ET\r\n"}, {'S', "Multi\nline", 250}},
            {"S: 354 go ahead", "D: " + QString::number(kPlain.size() + 13) + " 1", "S: 250 queued", "C: RSET",
                "S: 250-Multi", "S: 250 line"}}),
    [](auto const& info) { return std::string(info.param.name); });
