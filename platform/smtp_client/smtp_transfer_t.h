#pragma once
// Private: one SMTP exchange on a fresh libcurl easy handle - a send or a
// login test - run to its end on the calling thread. Nothing is shared
// between two transfers: no connection, no DNS cache, no TLS session.
//
// libcurl's trace is read through a debug callback only to follow the
// dialogue (stage, server replies, RCPT results, offered AUTH); what the
// client sends is never stored except the verbs and the RCPT addresses, so
// no AUTH data can reach a log or an error text.

#include "smtp_mail_t.h"
#include "smtp_outcome_t.h"
#include "smtp_settings_t.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <curl/curl.h>

class smtp_transfer_t {
public:
    explicit smtp_transfer_t(smtp_settings_t settings);

    // Checks the envelope, composes the message (now, a new Message-ID) and
    // sends it.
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
    // Envelope: the sender (the message's, else settings.sender, else the
    // user name when it is an address: MissingSender otherwise), every
    // address an addr-spec (InvalidAddress), at least one recipient
    // (NoRecipients). On success fills *sender and *recipients (TO then
    // blind copies, in order).
    static int checkEnvelope(smtp_settings_t const& settings, smtp_mail_t const& mail, QString* sender,
                             QStringList* recipients, QString* message);

    // The EHLO name used when none is configured: this machine's host name,
    // or the address literal [127.0.0.1] when that is empty or "localhost".
    static QString machineName();

private:
    struct rcpt_t {
        QString address;
        int code = 0;
        QString reply;
    };

    // A send: a mail to compose, or a composed message with its envelope.
    struct request_t {
        smtp_mail_t const* mail;
        QString sender;
        QStringList recipients;
        QByteArray const* message;
    };
    struct upload_t {
        QByteArray const* data;
        qint64 offset;
    };

    smtp_outcome_t run(request_t const* request);  // null: login test
    smtp_outcome_t exchange(request_t const* request);
    static size_t onRead(char* buffer, size_t size, size_t count, void* self);
    smtp_stage_t stageValue() const;
    smtp_outcome_t fail(int value, QString const& text) const;
    QString lastReply() const;

    static int onDebug(CURL* handle, curl_infotype type, char* data, size_t size, void* self);
    static int onPrereq(void* self, char*, char*, int, int);
    static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, struct curl_sockaddr* address);
    void readReply(QByteArray const& line);
    void readCommand(QByteArray const& line);

    smtp_settings_t s_;
    bool useTls_ = false;
    bool guardPlaintext_ = false;    // password over plain TCP: loopback only
    bool refusedPlaintext_ = false;
    bool needAuth_ = false;
    bool authOffered_ = false;
    bool authSent_ = false;
    bool abortedNoAuth_ = false;
    bool started_ = false;           // something reached the network
    QStringList offeredMechs_;
    QString stage_ = QStringLiteral("greeting");
    QString quitFrom_;
    int replyCode_ = 0;
    QString replyText_;
    QVector<rcpt_t> rcpts_;
};
