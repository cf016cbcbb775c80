#pragma once
// Private: the outcome of one transfer (send or login test), with the
// evidence the outbox needs to decide what happens next: where the exchange
// ended, the reply that decided it, and every envelope recipient's own reply.

#include <QString>
#include <QStringList>
#include <QVector>

// Where an exchange was when it ended (or failed).
enum class smtp_stage_t {
    none,      // nothing reached the network (settings or envelope refused)
    connect,   // name lookup and TCP connect
    tls,       // TLS handshake (implicit TLS, or after STARTTLS was accepted)
    greeting,  // waiting for the server's greeting
    ehlo,      // EHLO / HELO
    starttls,  // the STARTTLS command
    auth,      // AUTH and its challenges
    mail,      // MAIL FROM
    rcpt,      // RCPT TO
    data,      // the DATA command
    message,   // the message data and the reply after it
    quit,      // the goodbye
};

// The stage as error texts name it ("stage MAIL FROM").
inline QString smtpStageName(smtp_stage_t s) {
    switch (s) {
    case smtp_stage_t::none: return QStringLiteral("settings");
    case smtp_stage_t::connect: return QStringLiteral("connect");
    case smtp_stage_t::tls: return QStringLiteral("TLS handshake");
    case smtp_stage_t::greeting: return QStringLiteral("greeting");
    case smtp_stage_t::ehlo: return QStringLiteral("EHLO");
    case smtp_stage_t::starttls: return QStringLiteral("STARTTLS");
    case smtp_stage_t::auth: return QStringLiteral("AUTH");
    case smtp_stage_t::mail: return QStringLiteral("MAIL FROM");
    case smtp_stage_t::rcpt: return QStringLiteral("RCPT TO");
    case smtp_stage_t::data: return QStringLiteral("DATA");
    case smtp_stage_t::message: return QStringLiteral("message data");
    case smtp_stage_t::quit: return QStringLiteral("QUIT");
    }
    return QString();
}

// One envelope recipient and what the server said to its RCPT TO.
struct smtp_rcpt_result_t {
    QString address;
    int code = 0;   // the RCPT reply code (after a refused MAIL, or a refused DATA for an accepted
                    // recipient: that reply, which stands for it); 0: the RCPT was never answered
    QString reply;  // the reply line (printable, bounded, secrets masked)
};

struct smtp_outcome_t {
    bool ok = false;  // what connect_login_send()/test() return
    int value = 0;    // smtp_client_t::SmtpError
    QString message;  // empty after a full success
    QStringList
        rejected;  // recipients the server refused (4xx or 5xx at RCPT, or at the MAIL or DATA that stood for them)

    smtp_stage_t stage = smtp_stage_t::none;  // where the exchange ended
    int replyCode = 0;                        // the reply that decided the outcome (0: none)
    QString reply;                            // its text (printable, bounded, secrets masked); never an AUTH reply text
    QVector<smtp_rcpt_result_t> recipients;   // every envelope recipient in envelope order
    bool dataAccepted = false;                // 2xx after the message data: accepted recipients have it
};
