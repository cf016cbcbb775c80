#pragma once
// Private: AUTH (RFC 4954) on a session's channel - PLAIN with its initial
// response (RFC 4616), LOGIN, CRAM-MD5 (RFC 2195: HMAC-MD5 of the
// challenge) and XOAUTH2 (a bearer token). The replies of the exchange are
// read for their codes only: no AUTH reply text leaves this unit, so none
// can reach an outcome, an error text or a log line.
//
// An initial response that would make the AUTH line longer than 512
// octets (RFC 4954 4, RFC 5321 4.5.3.1.4) is sent after the server's empty
// 334 instead.
//
// No mechanism here needs more than two challenges: after maxChallenges
// 334 replies the exchange is given up (a server that answers every line
// with 334, even the "*" that cancels, would otherwise keep us for ever).

#include "smtp_channel_t.h"
#include "smtp_settings_t.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>

class smtp_auth_t {
public:
    enum class mechanism_t { none, plain, login, cram_md5, xoauth2 };

    // The mechanism for the configured authentication method and the
    // mechanisms the server offers: the configured one when offered; for
    // AUTO the first of CRAM-MD5, LOGIN, PLAIN that is offered. none when
    // there is no such mechanism.
    static mechanism_t choose(smtp_auth_method_t configured, QStringList const& offered);
    static QString name(mechanism_t mechanism);

    // The base64 lines the exchange sends that carry the secret (the
    // PLAIN or XOAUTH2 blob, the LOGIN password), for the session's mask.
    static QList<QByteArray> wireForms(mechanism_t mechanism, QByteArray const& user, QByteArray const& secret);

    static constexpr int maxChallenges = 5;

    struct result_t {
        bool ok = false;
        bool tooManyChallenges = false;  // more than maxChallenges 334 replies: the exchange was given up
        int code = 0;                    // the final reply's code (0: no final reply)
        smtp_channel_t::status_t io = smtp_channel_t::status_t::ok;  // not ok: the connection failed
    };
    // Runs the exchange. Each reply is waited for at most `reply`, never
    // beyond `deadline`.
    static result_t run(smtp_channel_t& channel, mechanism_t mechanism, QByteArray const& user,
        QByteArray const& secret, std::chrono::milliseconds reply, smtp_channel_t::clock_t::time_point deadline);

    // RFC 2195 2: user SP lower-case hex of HMAC-MD5(secret, challenge), in base64.
    static QByteArray cramMd5Response(QByteArray const& user, QByteArray const& secret, QByteArray const& challenge);
};
