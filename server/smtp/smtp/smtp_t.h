#pragma once
// The SMTP notification engine.
//
// The host creates one engine with its database. From then on the engine
// keeps one SMTP client configured from the stored settings (rebuilt after
// every change notice of the persistent store), sends notification e-mails
// (sendEmails) and runs SMTP tests (test_email, reported through
// onSMTPNotification).
//
// Outbox: the client keeps every notification in the outbox file
// smtp_outbox_t::fileFor(database path) ("<database file>.outbox" unless the
// host named another with smtp_outbox_t::setDefaultFile) before its first
// attempt, and retries it there (see smtp_outbox_t.h); each rebuilt client
// resumes it.
//
// Threads: the engine lives in a thread that runs an event loop. Its
// connections are queued (Qt::QueuedConnection | Qt::UniqueConnection) and
// replaced clients are released with deleteLater from that loop.
// Locks: the database lock (recursive, init) is always taken before the
// client lock (init_smtp, which also rewrites the sender); sendEmails takes
// the client lock only to read the sender, test_email takes none.
// Sender of notifications and test e-mails: the stored sender address when
// set, else the user name when it is an address; with neither, sending
// fails with MissingSender.
// test_email blocks its calling thread for the SMTP exchange.
//
// XOAUTH2: with an OAuth login stored (database_t::getOAuth) the client
// takes its bearer tokens from an oauth_token_source_t on the database
// file, which refreshes them when needed; without one the password is the
// token. test_email uses the stored login when the settings given carry no
// password.
//
// Types that cross a queued connection into the slots must be registered
// by whoever queues them (email_message_t registers itself).

#include "libsmtp_export.h"
#include "template_snmp_email_t.h"

#include "database_t.h"
#include "email_address_t.h"
#include "email_message_t.h"
#include "ps_email_notify_t.h"
#include "ps_smtp_notify_t.h"
#include "smtp_client_t.h"

#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

namespace smtp_engine {

// The meta-object carries these types without their namespaces.
using database::database_t;
using database::persistent::objects::ps_email_notify_t;
using database::persistent::objects::ps_smtp_notify_t;

class LIBSMTP_EXPORT smtp_t : public QObject {
    Q_OBJECT
public:
    // _database must be valid and outlive the engine (or be replaced by a
    // later init() before it goes). With a null one, init() binds nothing:
    // the engine sends nothing (sendEmails logs at level 2, test_email
    // reports InternalError, getServerDescription is empty) until init()
    // gives it a database.
    Q_INVOKABLE smtp_t(database_t* _database, QObject* parent);
    Q_INVOKABLE explicit smtp_t(database_t* _database);
    ~smtp_t() override;

    // The installation's description; when empty, the serial of the
    // "localbroker" MQTT device with the smallest key; else empty.
    QString getServerDescription();

signals:
    void connect_login_send(email_message_t message);
    void reinit_smtp_client();
    void onSMTPNotification(QString const& _name, int _code, QStringList const& _args);

public slots:
    // Binds to the database and builds the client. A later call logs
    // "Reload smtp ..." (level 4), detaches from the database held (its
    // change notices disconnected) and releases the client (disconnected
    // first, so nothing sent afterwards reaches it); then it binds to the
    // database given and builds a new client, or, given a null database,
    // stays detached with no client.
    void init(database_t* _database);

private slots:
    void onRealtimeChangeDatabase(const QJsonObject&);
    void onPersistentChangeDatabase(QJsonObject _packet);

public slots:
    // One branded e-mail to all recipients as blind copies, handed to the
    // client queued; the delivery outcome stays with the client.
    void sendEmails(QList<ps_email_notify_t> _emails, QString _subject, QString _body);
    // Tests the settings given (not the stored ones) on a short-lived client
    // and emits onSMTPNotification("SMTP test", error value, {}).
    void test_email(ps_smtp_notify_t ps_smtp_notify);

private slots:
    void init_smtp();
    void smtpError(smtp_client_t::SmtpError e);
    void onPersistentChangeNotifySMTP(const QJsonObject& _packet);

private:
    void bind(database_t* _database);
    void log(QString const& message, int level, QString const& function, unsigned line) const;

    QString m_logPrefix;
    QString m_caPath;
    QMutex* m_databaseLock;
    database_t* m_database;
    QString m_testText;
    template_snmp_email_t m_template;
    email_address_t m_sender;
    smtp_client_t* m_client;
    QMutex m_clientLock;
};

}  // namespace smtp_engine
