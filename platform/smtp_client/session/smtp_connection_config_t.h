#pragma once
// Private: what a session is opened with (smtp_connection_t and its
// parts: smtp_dialer_t, smtp_handshake_t, smtp_session_t).

#include "ca_store_t.h"

#include <QString>

#include <chrono>
#include <memory>

class smtp_transcript_t;
class tls_session_cache_t;

struct smtp_connection_config_t {
    enum class tls_t { none, starttls, implicit };

    QString host;  // the wire form: an ACE name or a bare IP literal
    int port = 25;
    tls_t tls = tls_t::none;
    std::shared_ptr<ca_store_t const> caStore;  // with TLS: the only certificates that vouch
    QString clientName;                         // the EHLO name; empty: automaticEhloName()
    bool loopbackOnly = false;                  // a secret will go without TLS: loopback addresses only
    std::chrono::milliseconds connectLimit{30000};
    std::chrono::milliseconds replyLimit{60000};
    std::shared_ptr<smtp_transcript_t> transcript;     // sees the dialogue, made safe (smtp_transcript_tap_t)
    std::shared_ptr<tls_session_cache_t> tlsSessions;  // the runtime's; null: no session resumed

    // One part's state change, at level 6 ("SMTP <part> host:port: from -> to"),
    // for the parts' one setter each; never a secret.
    void logTransition(char const* part, char const* from, char const* to, char const* function) const;
};
