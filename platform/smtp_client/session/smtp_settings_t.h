#pragma once
// Private: a snapshot of a client's settings, taken when a transfer starts
// so that later setter calls never affect a transfer already handed over.

#include <QString>

#include <memory>

class smtp_runtime_core_t;
class smtp_token_source_t;
class smtp_transcript_t;

// How the connection is secured. The texts the settings are given ("TCP",
// "STARTTLS", "SSL") are parsed once, at the setters
// (smtp_setting_text_t); a text none of them names is invalid, and a send
// or test with it fails with InvalidSettings.
enum class smtp_connection_type_t {
    tcp,       // "TCP": plain SMTP, no TLS
    starttls,  // "STARTTLS": plain connect, TLS required by STARTTLS
    ssl,       // "SSL": implicit TLS from the first byte
    invalid,   // any other text
};

// How the client logs in ("AUTO", "PLAIN", "LOGIN", "CRAM-MD5", "XOAUTH2",
// "NONE"), parsed the same way.
enum class smtp_auth_method_t {
    automatic,  // "AUTO": the best mechanism the server offers; none without a user name
    plain,
    login,
    cram_md5,
    xoauth2,  // a bearer token instead of the password
    none,     // "NONE": no login
    invalid,  // any other text
};

struct smtp_settings_t {
    QString host;
    int port = 25;
    smtp_connection_type_t connectionType = smtp_connection_type_t::invalid;
    smtp_auth_method_t authMethod = smtp_auth_method_t::automatic;
    // The text given for an invalid type or method, for the error text and
    // the settings hash; empty otherwise (smtp_setting_text_t sets both).
    QString invalidConnectionType;
    QString invalidAuthMethod;
    QString user;
    QString password;  // never logged, never in an error text
    QString caFile;
    QString clientName;  // EHLO name; empty: the host name when fully qualified, else the local address literal
    QString sender;      // envelope sender when the message has none
    std::shared_ptr<smtp_token_source_t> tokenSource;  // XOAUTH2 bearer, instead of the password
    int connectSeconds = 30;
    int replySeconds = 60;
    int totalSeconds = 300;
    std::shared_ptr<smtp_transcript_t> transcript;  // this transfer's; null: the installed one, if any
    int idleSeconds = 10;                          // a queued send's connection kept open for the next one; 0: not kept
    std::shared_ptr<smtp_runtime_core_t> runtime;  // the client's runtime; null: the default one
};
