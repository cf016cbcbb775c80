#pragma once
// Private: a snapshot of a client's settings, taken when a transfer starts
// so that later setter calls never affect a transfer already handed over.

#include <QString>

#include <memory>

class smtp_runtime_core_t;
class smtp_token_source_t;
class smtp_transcript_t;

struct smtp_settings_t {
    QString host;
    int port = 25;
    QString connectionType;  // "TCP", "STARTTLS" or "SSL"
    QString authMethod = QStringLiteral("AUTO");
    QString user;
    QString password;        // never logged, never in an error text
    QString caFile;
    QString clientName;      // EHLO name; empty: the host name when fully qualified, else the local address literal
    QString sender;          // envelope sender when the message has none
    std::shared_ptr<smtp_token_source_t> tokenSource;  // XOAUTH2 bearer, instead of the password
    int connectSeconds = 30;
    int replySeconds = 60;
    int totalSeconds = 300;
    std::shared_ptr<smtp_transcript_t> transcript;  // this transfer's; null: the installed one, if any
    int idleSeconds = 10;    // a queued send's connection kept open for the next one; 0: not kept
    std::shared_ptr<smtp_runtime_core_t> runtime;  // the client's runtime; null: the default one
};
