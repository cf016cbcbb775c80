#pragma once
// Private: what a send hands to the server - the envelope sender, the
// envelope recipients in order and the message - checked once, when it is
// made. A transfer accepts nothing else (smtp_transfer_t::send); one made
// refused carries the refusal (an smtp_error_t value and its text) and
// sends nothing: the transfer reports it after its own check of the
// settings, as a refusal at stage none.
//
// Made from the settings and a mail: the sender is the message's, else
// settings.sender, else the user name when it is an address; every address
// must be an addr-spec; the recipients are the TO ones then the blind
// copies. The checks run in that order and the first that fails is the
// refusal, except that the recipients are checked even without a sender:
// a mail that only lacks a sender (needsSender()) is complete once later
// settings name one, while one whose recipients are wrong never is.

#include "smtp_mail_t.h"
#include "smtp_settings_t.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

class smtp_envelope_t {
public:
    struct recipient_t {
        QString address;   // an addr-spec
        int position = 0;  // the caller's number for it (a mail's: its place, TO then blind copies)
    };
    struct refusal_t {
        int value = 0;  // smtp_error_t; 0: none
        QString text;
    };

    // A mail not yet composed (compose() adds the message).
    static smtp_envelope_t of(smtp_settings_t const& settings, smtp_mail_t const& mail);
    // A message composed before (CRLF lines, not dot-stuffed) with its
    // envelope: the sender as given (an empty one is an invalid address).
    static smtp_envelope_t of(QString const& sender, QVector<recipient_t> const& recipients, QByteArray const& message);
    // The same, the recipients numbered in order from 0.
    static smtp_envelope_t of(QString const& sender, QStringList const& recipients, QByteArray const& message);

    // Composes the mail into this envelope's message (mime_composer_t), with
    // its date and Message-ID. Only when ok(); a composition that fails
    // refuses the envelope with InternalError.
    bool compose(smtp_mail_t const& mail, QDateTime const& date, QByteArray const& messageId);

    bool ok() const { return refusal_.value == 0; }
    // Why it cannot be sent; value 0: it can.
    refusal_t const& refusal() const { return refusal_; }
    // What the recipients alone say (checked whatever the sender); value 0: fine.
    refusal_t const& recipientsRefusal() const { return recipientsRefusal_; }
    // The sender is missing and the recipients are fine.
    bool needsSender() const;

    QString const& sender() const { return sender_; }
    QVector<recipient_t> const& recipients() const { return recipients_; }
    QStringList addresses() const;
    QByteArray const& message() const { return message_; }

private:
    void check(refusal_t const& senderRefusal);

    QString sender_;
    QVector<recipient_t> recipients_;
    QByteArray message_;
    refusal_t refusal_;
    refusal_t recipientsRefusal_;
};
