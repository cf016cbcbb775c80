#pragma once
// An SMTP client on libcurl.
//
// Settings: set them before a send; each send or test() uses the settings
// of the moment it starts. Threads: create, configure and call the client
// on one thread (the thread it lives in).
//
// Two explicit ways to send, each a submission with a handle
// (smtp_submission_t):
//   - submit(): queued. The message is handed to the client's worker thread
//     (or its outbox, below) and the call returns the handle at once.
//     Transfers run one at a time, in order. Each finished transfer
//     finishes its handle, emits delivered() and, on failure, smtpError(),
//     queued to the client's thread, and a failure is logged at level 2.
//   - send(): blocks until the exchange is over and returns its outcome;
//     getErrorValue()/getErrorMessage() describe it.
// connect_login_send() is the entry point the engine knows: invoked through
// a signal or any queued call (a queued connection from the engine, also
// one disconnected after the call was queued) it submits and returns true;
// called directly it sends, blocking.
// A client released (deleteLater or delete) while transfers run does not
// wait for them: they are still delivered or logged as failed and their
// handles still finish, but the client emits no signal for them.
//
// Sending: the envelope sender is the message's sender address; when that
// is empty, the user name if it is an address; otherwise MissingSender.
// Every address must be a plain addr-spec (dot-atom local part, a domain or
// an address literal); anything else is refused before connecting. The
// message carries Date, Message-ID, MIME-Version, From, To (direct
// recipients only; blind copies go only into the envelope) and Subject, and
// a multipart/alternative body: a text rendering of the HTML and the HTML,
// UTF-8, transfer-encoded.
//
// Outbox: with setOutbox(), a queued notification is committed to the
// outbox file before its first attempt and retried on a schedule; the first
// attempt is reported as above (its handle, delivered(), smtpError(), the
// log), the retries through smtp_delivery_monitor_t and
// smtp_outbox_t::changed().
//
// Security: STARTTLS is required when configured; certificates are checked
// against the CA file (the environment variable LIBSMTP_CA_FILE, when set,
// replaces the file given to setCA; when the file given to setCA does not
// exist, the system CA folder of Android is used; both as read when the
// client's runtime was made) with the host name, each CA source parsed once
// per runtime and again when it changes; a password is never sent without
// TLS except to a loopback host; no proxy is ever used. The password, a
// token and their base64 forms are never logged and never appear in an
// error text, also when a server quotes them.
//
// Connections: a queued send leaves its connection open for the next
// queued send with exactly the same settings (host, port, connection type,
// authentication, user, password or token source, CA file, EHLO name), for
// setIdleSeconds() (default 10 s); then, or as soon as no client has those
// settings any more, it is closed with QUIT. Direct calls and test() use a
// connection of their own and close it with QUIT.
//
// Errors: every failure sets getErrorValue()/getErrorMessage() (for
// asynchronous transfers when delivered() is emitted), emits smtpError()
// and is logged at level 2 with the stage and the server's reply.

#include "email_message_t.h"
#include "smtp_client_export.h"
#include "smtp_error_t.h"
#include "smtp_submission_t.h"
#include "smtp_token_source_t.h"

#include <QObject>
#include <QString>

#include <memory>

class smtp_runtime_t;

class LIBSMTP_SMTP_CLIENT_EXPORT smtp_client_t : public QObject, public smtp_error_t {
    Q_OBJECT
public:
    // Error values (SmtpError, NoError, Timeout, ...): see smtp_error_t.h,
    // inherited so that smtp_client_t::SmtpError and smtp_client_t::Timeout
    // name them. Read with getErrorValue() after a call.

    // host, port, connection type text ("TCP", "STARTTLS", "SSL"), and the
    // name the client gives in EHLO, used as it is (empty: this machine's
    // host name when it is fully qualified, else the address literal of the
    // local end of the connection, e.g. "[192.0.2.10]").
    smtp_client_t(
        QString const& host, int port, QString connectionType, QString const& clientName, QObject* parent = nullptr);
    ~smtp_client_t() override;

    void setCA(QString const& path);
    void setHost(QString const& host);
    void setPort(int port);
    void setUser(QString const& user);
    void setPassword(QString const& password);
    void setConnectionType(QString connectionType);
    void setAuthMethod(QString authMethod);
    // The envelope sender and From of messages that carry no sender of their
    // own; empty (the default): the user name when it is an address.
    void setSender(QString const& address);
    // With XOAUTH2: take the bearer token from this source instead of the
    // password (null, the default: the password is the token).
    void setTokenSource(std::shared_ptr<smtp_token_source_t> source);
    // Time limits in seconds (0 or less keeps the current value): reaching
    // the server (TCP and TLS), waiting for any one reply (or for data to
    // move), and the whole exchange. Defaults 30, 60 and 300.
    void setTimeouts(int connectSeconds, int replySeconds, int totalSeconds);
    // How long a queued send's connection stays open for the next queued
    // send with the same settings (0: closed after each send). Default 10.
    void setIdleSeconds(int seconds);

    // Keeps what connect_login_send() gets through a signal in this outbox
    // file before the first attempt, and retries it there in the background
    // (see smtp_outbox_t.h); empty (the default): no outbox, each queued
    // notification is tried once. Call it once the settings are set: the
    // client then resumes the outbox with the settings of that moment
    // (releasing notifications held under other settings), and each later
    // queued send brings the settings of its moment. When the file cannot be
    // used, notifications are sent at once without it (logged at level 2).
    void setOutbox(QString const& path);
    QString outboxFile() const;

    // Waits until every transfer handed to a worker (also of clients already
    // released) of the default runtime is over, at most timeoutMs
    // milliseconds (-1: no limit); true when none is left. For hosts
    // shutting down and for tests.
    static bool waitForPendingTransfers(int timeoutMs);

    // The runtime this client shares connections, threads, outbox workers
    // and caches with (smtp_runtime_t.h); the default one until set. Set it
    // before the first send; the outbox, when set, moves with it.
    void setRuntime(smtp_runtime_t& runtime);

    // The address rule every send applies before anything reaches the wire
    // (RFC 5321 4.1.2 Mailbox, ASCII only: a dot-atom local part of at most 64
    // octets, "@", a domain of LDH labels or an address literal; at most 254
    // octets). Hosts check input with it before storing it.
    static bool isValidAddress(QString const& address);
    // The server host rule of every send: a name of LDH labels, an
    // internationalized name (used in its ACE form, e.g. xn--bcher-kva.example
    // for bücher.example), an IPv4 literal, or an IPv6 literal bare ("::1")
    // or in brackets ("[::1]"). The address-literal form of e-mail
    // ("[IPv6:::1]") and anything else are refused.
    static bool isValidHostName(QString const& host);

    // The message as a send of it would go out after DATA (dated now, a new
    // Message-ID), for previews: false with the reason when it cannot be
    // composed (an invalid sender, for one).
    static bool composeMessage(email_message_t const& message, QString const& sender, QByteArray* out, QString* error);
    // The text part such a message carries for an HTML body.
    static QString htmlToText(QString const& html);

    // Queued: hands the message over (to the outbox when set) and returns
    // its handle at once; the handle expected on this thread, if any
    // (smtp_submission_t::expect), else a new one living in this thread.
    std::shared_ptr<smtp_submission_t> submit(email_message_t message);
    // Blocking: connects, logs in and sends on a connection of its own, then
    // says goodbye; true when sent. A handle expected on this thread gets
    // the outcome as its report (finished before this returns).
    bool send(email_message_t message);

    // Connects (with STARTTLS where configured) and logs in, without sending,
    // on the same settings and path as a send, then says goodbye (QUIT) on
    // a connection of its own; blocks. With credentials set, a server that
    // offers no AUTH fails the test (NoAuthOffered). A handle expected on
    // this thread gets the outcome as its report, as with send().
    bool test();

    int getErrorValue() const;
    QString const& getErrorMessage() const;

public slots:
    // Queued (a signal, a queued call): submit(), true. Direct: send().
    bool connect_login_send(email_message_t message);

signals:
    void smtpError(smtp_client_t::SmtpError e);
    // One per finished asynchronous transfer, in order: ok as the blocking
    // call would return it, the error value and message.
    void delivered(bool ok, int errorValue, QString const& errorMessage);

protected:
    // Marks the queued calls being delivered, so that connect_login_send()
    // knows it was queued also when its sender has disconnected since (the
    // engine disconnects a client it replaces; what was queued still comes).
    bool event(QEvent* e) override;

private:
    struct impl_t;
    std::shared_ptr<impl_t> d;
};
