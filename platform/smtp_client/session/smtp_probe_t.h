#pragma once
// A look at an SMTP server without sending mail: connect (with STARTTLS or
// TLS as configured), read the greeting and the EHLO capabilities, check
// the certificate, log in when credentials are set, and say goodbye with
// QUIT, on a connection of its own and on the same path as a send (the
// same checks of the settings, the same CA sources and refusals). Blocks.
//
// The report holds what a person needs to find out why a server refuses;
// like every transcript it never holds a password, a token or a base64 form
// of them, nor the server's AUTH replies (only their codes).

#include "smtp_client_export.h"
#include "smtp_token_source_t.h"
#include "smtp_transcript_t.h"

#include <QString>
#include <QStringList>

#include <memory>

class LIBSMTP_SMTP_CLIENT_EXPORT smtp_probe_t {
public:
    // As smtp_client_t takes them (its setters).
    struct settings_t {
        QString host;
        int port = 25;
        QString connectionType = QStringLiteral("TCP");
        QString authMethod = QStringLiteral("AUTO");
        QString user;
        QString password;
        QString caFile;
        QString clientName;
        std::shared_ptr<smtp_token_source_t> tokenSource;
        int connectSeconds = 30;
        int replySeconds = 60;
        int totalSeconds = 300;
    };

    struct report_t {
        bool ok = false;
        int error = 0;    // smtp_client_t::SmtpError
        QString stage;    // where it ended, as error texts name it ("TLS handshake")
        QString message;  // the error text; empty after a success

        QString address;  // the numeric address connected to; empty: none
        int port = 0;
        int greetingCode = 0;      // 0: no greeting
        QString greeting;          // its lines joined by a space
        QStringList capabilities;  // the last EHLO reply's lines after the first
        qint64 size = -1;          // SIZE; 0: offered without a limit; -1: not offered
        bool pipelining = false;
        bool eightBitMime = false;
        bool smtpUtf8 = false;
        bool startTls = false;
        QStringList authMechanisms;

        bool tlsSeen = false;  // tls below says something
        smtp_transcript_t::tls_t tls;

        bool loginNeeded = false;  // credentials are set
        QString mechanism;         // the AUTH mechanism used; empty: none
        int authCode = 0;          // the final AUTH reply's code; 0: none
    };

    // also, when set, sees the dialogue as well (a debug transcript).
    static report_t run(settings_t const& settings, std::shared_ptr<smtp_transcript_t> also = nullptr);
};
