#pragma once
// Private: the error texts a transfer's outcome carries - the refusals of
// the settings and the envelope, and the failures of an exchange
// ("... at host:port (TCP, stage MAIL FROM): server replied ...") - made in
// this one place. Operators and hosts match these texts: they stay as they
// are, word for word. No text here ever holds a password, a token or an
// AUTH reply's text (a failed login names only the reply's code).

#include "smtp_outcome_t.h"

#include <QString>
#include <QStringList>

class smtp_error_text_t {
public:
    // --- the settings ------------------------------------------------------------------------
    static QString unknownConnectionType(QString const& given);
    static QString unknownAuthMethod(QString const& given);
    static QString invalidHost(QString const& host);
    static QString invalidPort(int port);
    static QString invalidClientName(QString const& name);
    static QString authNeedsUser(QString const& method);
    static QString plaintextRefused(QString const& host);

    // --- the envelope ------------------------------------------------------------------------
    static QString noSender();
    static QString invalidSender(QString const& address);
    static QString invalidRecipient(QString const& address);
    static QString noRecipients();

    // --- the login ---------------------------------------------------------------------------
    static QString noAuthOffered();
    static QString authMechanismUnavailable(QString const& method, QStringList const& offered);

    // --- an exchange that failed -------------------------------------------------------------
    // Where it ran: the user named by login failures, the server (host in
    // its wire form) and the connection type's text.
    struct place_t {
        QString user;
        QString host;
        int port = 0;
        QString connection;
    };
    // What went wrong (what) at a stage with the reply that decided it (code
    // 0: none), and the recipients the server refused, each "address (reply)".
    struct failure_t {
        int value = 0;
        smtp_stage_t stage = smtp_stage_t::none;
        int code = 0;
        QString reply;
        QString what;
    };
    static QString failed(place_t const& place, failure_t const& failure, QStringList const& refused);
    // A message delivered to some recipients only.
    static QString someRefused(QStringList const& refused, int recipients);
    // A refused recipient as the texts above list it.
    static QString refusedRecipient(QString const& address, QString const& reply);
};
