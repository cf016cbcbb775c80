#pragma once
// Private: our part of the dialogue, on the connection libcurl opened and
// ran its part on (smtp_dialer_t, smtp_handshake_t): AUTH, the mail
// transactions, RSET and QUIT, over smtp_channel_t.
//
// Failures leave the session in one of two states: still up (a refusal:
// quit() says goodbye with QUIT, waiting at most 2 s for the answer) or
// down (dropped, broken, timed out mid-data or past the deadline: quit()
// says nothing). Refusals map to failures in one place
// (smtp_failure_t::ofReply).
//
// One state, state(), changed through setState(), which logs every
// transition at level 6.
//
// Threads: one thread at a time.

#include "smtp_auth_t.h"
#include "smtp_channel_t.h"
#include "smtp_connection_config_t.h"
#include "smtp_failure_t.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVector>

#include <memory>

class smtp_handshake_t;
class smtp_secrets_t;

class smtp_session_t {
public:
    using clock_t = smtp_channel_t::clock_t;
    using time_point = clock_t::time_point;

    enum class state_t {
        down,         // no dialogue: not connected, or the connection is gone or out of step
        ready,        // between commands: a goodbye fits
        auth,         // in AUTH
        transaction,  // in a mail transaction, between commands
        data,         // sending the message data: nothing but its end may follow
    };
    static char const* stateName(state_t state);

    struct rcpt_t {
        int code = 0;  // 0: never answered
        QString reply;
    };
    struct transaction_t {
        bool mailAccepted = false;
        QVector<rcpt_t> recipients;  // in envelope order
        bool dataAccepted = false;
        int finalCode = 0;  // the reply after the message data
        QString finalReply;
    };

    // handshake: what EHLO said (PIPELINING, SIZE).
    smtp_session_t(smtp_connection_config_t const& config, smtp_secrets_t* secrets, smtp_handshake_t const* handshake);
    ~smtp_session_t();

    // The dialogue starts on `channel` (ready), or ends (down, the channel gone).
    void begin(std::unique_ptr<smtp_channel_t> channel);
    void end();

    state_t state() const { return state_; }
    bool isUp() const { return state_ != state_t::down; }

    bool login(smtp_auth_t::mechanism_t mechanism, QByteArray const& user, QByteArray const& secret,
        time_point deadline, smtp_failure_t* failure);
    bool transact(QByteArray const& sender, QList<QByteArray> const& recipients, QByteArray const& data,
        time_point deadline, transaction_t* result, smtp_failure_t* failure);
    bool reset(time_point deadline);
    // QUIT when up and not in the middle of message data, at most 2 s for
    // the answer; then end().
    void quit();
    bool stillQuiet();

private:
    void setState(state_t state);
    bool readReply(smtp_reply_t* reply, smtp_stage_t stage, time_point deadline, smtp_failure_t* failure);
    bool writeCommands(QByteArray const& bytes, smtp_stage_t stage, time_point deadline, smtp_failure_t* failure);
    bool writeData(QByteArray const& message, time_point deadline, smtp_failure_t* failure);
    void ioFailure(smtp_channel_t::status_t status, smtp_stage_t stage, time_point deadline, smtp_failure_t* failure);
    // The parts of transact().
    bool mail(QByteArray const& sender, QList<QByteArray> const& recipients, qint64 size, bool pipelining,
        time_point deadline, transaction_t* result, smtp_failure_t* failure);
    void drainGroup(int recipients, time_point deadline);
    bool recipientsAndData(QList<QByteArray> const& recipients, bool pipelining, time_point deadline,
        transaction_t* result, smtp_failure_t* failure);
    bool message(QByteArray const& data, time_point deadline, transaction_t* result, smtp_failure_t* failure);

    smtp_connection_config_t const& cfg_;
    smtp_secrets_t* secrets_;
    smtp_handshake_t const* handshake_;
    state_t state_ = state_t::down;
    std::unique_ptr<smtp_channel_t> channel_;
    QByteArray dataBuffer_;  // writeData()'s gathered pieces, kept for the next message
};
