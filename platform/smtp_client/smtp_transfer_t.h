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

    smtp_outcome_t send(smtp_mail_t const& mail);
    smtp_outcome_t test();

    // The EHLO name used when none is configured: this machine's host name,
    // or the address literal [127.0.0.1] when that is empty or "localhost".
    static QString machineName();

private:
    struct rcpt_t {
        QString address;
        int code = 0;
        QString reply;
    };

    smtp_outcome_t run(smtp_mail_t const* mail);
    smtp_outcome_t exchange(smtp_mail_t const* mail);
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
