#pragma once
// Private: one SMTP exchange - a send or a login test - run to its end on
// the calling thread, on a session of its own (smtp_connection_t).
//
// A fresh transfer opens a connection and says goodbye with QUIT when it is
// over, after a success as after a refusal. A pooled transfer (the
// worker's) first takes an idle connection kept for exactly these settings
// (smtp_pool_t) and puts its connection back after a success; a failure
// before MAIL FROM was accepted on a taken connection is run once more on a
// fresh one (nothing was delivered, so nothing is sent twice). test()
// always uses a fresh connection.
//
// The outcome (smtp_outcome_t) names the stage and the reply that decided
// it and every recipient's own RCPT reply; no AUTH reply text, password,
// token or base64 form of them is ever in it.

#include "smtp_envelope_t.h"
#include "smtp_mail_t.h"
#include "smtp_outcome_t.h"
#include "smtp_settings_t.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class smtp_connection_t;

class smtp_transfer_t {
public:
    enum class reuse_t { fresh, pooled };

    explicit smtp_transfer_t(smtp_settings_t settings, reuse_t reuse = reuse_t::fresh);
    ~smtp_transfer_t();

    // Sends what the envelope holds (checked when it was made). A refused
    // envelope sends nothing: its refusal is the outcome, after the
    // settings' own refusals (InvalidSettings, CaFileMissing,
    // PlaintextPasswordRefused), which come first.
    smtp_outcome_t send(smtp_envelope_t const& envelope);
    // The envelope of the mail and these settings, the message composed now
    // (a new Message-ID), sent.
    smtp_outcome_t send(smtp_mail_t const& mail);
    // Sends a message composed before (mime_composer_t::composeMessage): the
    // envelope sender, the envelope recipients (addr-specs) and the bytes,
    // CRLF lines, not dot-stuffed.
    smtp_outcome_t sendMessage(QString const& sender, QStringList const& recipients, QByteArray const& message);
    smtp_outcome_t test();

    // The checks a send makes before anything reaches the network, for
    // callers that decide before a transfer (the outbox). Each returns an
    // smtp_client_t::SmtpError (0 when fine) with the reason in *message.
    // Settings: InvalidSettings for an unknown connection or authentication
    // text, a bad host, port or EHLO name, or authentication without a user.
    static int checkSettings(smtp_settings_t const& settings, QString* message);
    // Envelope (smtp_envelope_t::of): the sender (the message's, else
    // settings.sender, else the user name when it is an address:
    // MissingSender otherwise), every address an addr-spec
    // (InvalidAddress), at least one recipient (NoRecipients). On success
    // fills *sender and *recipients (TO then blind copies, in order).
    static int checkEnvelope(smtp_settings_t const& settings, smtp_mail_t const& mail, QString* sender,
        QStringList* recipients, QString* message);

private:
    struct plan_t;
    class exchange_t;

    smtp_outcome_t run(smtp_envelope_t const* envelope);  // null: login test
    bool prepare(plan_t* plan, smtp_outcome_t* refusal) const;

    smtp_settings_t s_;
    reuse_t reuse_;
};
