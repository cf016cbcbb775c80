#pragma once
// Shared by the wire tests against the loopback receiver and against a real
// mail server: the cases of a refusal inside a transaction, and what the
// outcome and the outbox's decision must say for each.

#include "smtp_outbox_policy_t.h"
#include "smtp_outcome_t.h"
#include "smtp_token_source_t.h"

#include "smtp_client_t.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

struct group_row_t {
    std::string name;
    bool pipelining;
    QStringList serverArgs;  // the loopback receiver's fault options
    QString sender;
    QStringList recipients;
    int value;  // smtp_client_t::SmtpError
    smtp_stage_t stage;
    std::vector<int> codes;  // every recipient's recorded reply code
    const char* state;       // the outbox's decision: "pending", "failed", "delivered"
};

inline void PrintTo(group_row_t const& r, std::ostream* os) { *os << r.name; }

inline void expectGroupOutcome(group_row_t const& r, smtp_outcome_t const& o) {
    EXPECT_EQ(o.value, r.value) << o.message.toStdString();
    EXPECT_EQ(o.stage, r.stage) << o.message.toStdString();
    ASSERT_EQ(o.recipients.size(), r.recipients.size());
    for (int i = 0; i < o.recipients.size(); ++i) {
        EXPECT_EQ(o.recipients[i].code, r.codes[size_t(i)])
            << "recipient " << i << ": " << o.recipients[i].reply.toStdString();
        // The refusal that stood for the recipient, word for word.
        if (r.stage == smtp_stage_t::mail || (r.stage == smtp_stage_t::data && r.codes[size_t(i)] == o.replyCode)) {
            EXPECT_EQ(o.recipients[i].reply, o.reply) << "recipient " << i;
        }
        EXPECT_FALSE(o.recipients[i].reply.startsWith(QLatin1String("503"))) << "recipient " << i;
    }
    // No 503 quoted as the server's reply (the text also names the address
    // and port, which may hold the digits 503).
    EXPECT_NE(o.replyCode, 503) << o.message.toStdString();
    EXPECT_FALSE(o.message.contains(QLatin1String("\"503"))) << o.message.toStdString();

    smtp_outbox_policy_t::input_t in;
    in.outcome = o;
    for (QString const& a : r.recipients)
        in.recipients.push_back({a, smtp_recipient_state_t::pending, 0, {}, in.recipients.size()});
    in.envelope = smtp_outbox_policy_t::envelopeOf(in.recipients);
    in.nowMs = 1000;
    in.expiresMs = 1000000000;
    smtp_outbox_policy_t::decision_t const d = smtp_outbox_policy_t::decide(in);
    EXPECT_EQ(smtp_outbox_state_t::text(d.state), QLatin1String(r.state)) << d.reason.toStdString();
    for (int i = 0; i < d.recipients.size(); ++i) {
        EXPECT_EQ(d.recipients[i].code, r.codes[size_t(i)]) << "recipient " << i;
        EXPECT_FALSE(d.recipients[i].reply.startsWith(QLatin1String("503"))) << "recipient " << i;
        int const kind = r.codes[size_t(i)] / 100;
        QString const want = kind == 5   ? QStringLiteral("failed")
                             : kind == 2 ? QStringLiteral("delivered")
                                         : QStringLiteral("pending");
        EXPECT_EQ(smtp_outbox_state_t::text(d.recipients[i].state), want) << "recipient " << i;
    }
}

// The cases against the loopback receiver (PIPELINING or not): 451 and 550
// at MAIL, 451 at DATA, a mix at RCPT.
inline std::vector<group_row_t> loopbackGroupRows() {
    using E = smtp_client_t;
    QString const from = QStringLiteral("alarm@example.org");
    QStringList const two{QStringLiteral("a@example.org"), QStringLiteral("b@example.org")};
    QStringList const three{
        QStringLiteral("a@example.org"), QStringLiteral("b@example.org"), QStringLiteral("c@example.org")};
    auto reply = [](QString const& what) { return QStringList{QStringLiteral("--reply"), what}; };
    QStringList const mix =
        reply(QStringLiteral("RCPT:a@example.org=451")) + reply(QStringLiteral("RCPT:b@example.org=550"));
    std::vector<group_row_t> rows;
    for (bool p : {false, true}) {
        auto name = [p](const char* n) { return p ? (std::string(n) + "_pipelined") : std::string(n); };
        rows.push_back({name("mail_451"), p, reply(QStringLiteral("MAIL=451")), from, two, E::TemporaryFailure,
            smtp_stage_t::mail, {451, 451}, "pending"});
        rows.push_back({name("mail_550"), p, reply(QStringLiteral("MAIL=550")), from, two, E::PermanentFailure,
            smtp_stage_t::mail, {550, 550}, "failed"});
        rows.push_back({name("data_451"), p, reply(QStringLiteral("DATACMD=451")), from, two, E::TemporaryFailure,
            smtp_stage_t::data, {451, 451}, "pending"});
        rows.push_back({name("data_451_after_a_refused_rcpt"), p,
            reply(QStringLiteral("DATACMD=451")) + reply(QStringLiteral("RCPT:b@example.org=550")), from, two,
            E::TemporaryFailure, smtp_stage_t::data, {451, 550}, "pending"});
        rows.push_back({name("rcpt_mix"), p, mix, from, three, E::SomeRecipientsRejected, smtp_stage_t::message,
            {451, 550, 250}, "pending"});
    }
    return rows;
}

// A token source for keys only: never asked for a token.
struct wire_token_source_t : smtp_token_source_t {
    token_t accessToken(bool) override { return {}; }
};
