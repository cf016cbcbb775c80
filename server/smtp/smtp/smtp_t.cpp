#include "smtp_t.h"

#include "classlogs.h"
#include "oauth_token_source_t.h"
#include "type_smtp_auth_type_t.h"
#include "smtp_outbox_t.h"
#include "type_smtp_connection_type_t.h"

#include <QAbstractEventDispatcher>
#include <QMutexLocker>
#include <QThread>

namespace smtp_engine {

namespace {

// Qt::QueuedConnection | Qt::UniqueConnection
const Qt::ConnectionType engine_connection = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);

// Placeholder for the constructor of smtp_client_t, passed along with port 25 and TCP; init_smtp()
// and test_email() overwrite all three from the settings before the client is put to work.
const QString loopback_host = QStringLiteral("localhost");

// The sender of notifications: the stored sender when set, else the user
// name when it is an address; empty otherwise (the client then refuses the
// message with MissingSender).
QString sender_of(ps_smtp_notify_t const& settings) {
    if (!settings.getSender().isEmpty()) return settings.getSender();
    QString const user = settings.getUsername();
    return smtp_client_t::isValidAddress(user) ? user : QString();
}

bool is_xoauth2(ps_smtp_notify_t const& settings) {
    return settings.getAuthType() == database::definition::smtp::type_smtp_auth_type_t::XOAUTH2.ToString();
}

}  // namespace

smtp_t::smtp_t(database_t* _database, QObject* parent)
    : QObject(parent), m_logPrefix(QStringLiteral("SMTP engine ")),
      m_caPath(QStringLiteral("/etc/ssl/certs/ca-certificates.crt")), m_databaseLock(new QMutex(QMutex::Recursive)),
      m_database(nullptr), m_testText(QStringLiteral("This is a test to send email from your server ")), m_template(),
      m_sender(), m_client(nullptr) {
    init(_database);
    connect(this, SIGNAL(reinit_smtp_client()), this, SLOT(init_smtp()), engine_connection);
}

smtp_t::smtp_t(database_t* _database) : smtp_t(_database, nullptr) {}

smtp_t::~smtp_t() {
    delete m_databaseLock;
    if (m_client) {
        // Messages already queued to the client must still reach it: let its
        // thread's loop deliver them first when that loop is still running.
        QThread* const thread = m_client->thread();
        // deleteLater() needs an event loop to act on it. With the thread stopped or without a
        // dispatcher the deferred delete might not run, so the client is then deleted on the spot.
        if (thread && thread->isRunning() && QAbstractEventDispatcher::instance(thread))
            m_client->deleteLater();
        else
            delete m_client;
        m_client = nullptr;
    }
}

void smtp_t::log(QString const& message, int level, QString const& function, unsigned line) const {
    utility::logs::classlogs::getInstance()->log_asynch(
        message, utility::logs::LogLevel(level), function, __FILE__, line);
}

void smtp_t::init(database_t* _database) {
    log(m_logPrefix + QStringLiteral("  Call Init smtp"), 6, QStringLiteral("init"), __LINE__);
    QMutexLocker lock(m_databaseLock);
    if (m_database) {
        log(m_logPrefix + QStringLiteral("Reload smtp ..."), 4, QStringLiteral("init"), __LINE__);
        if (m_database->getRealtime()) disconnect(m_database->getRealtime()->getNotifier(), nullptr, this, nullptr);
        if (m_database->getPersistent()) disconnect(m_database->getPersistent()->getNotifier(), nullptr, this, nullptr);
        QMutexLocker clientLock(&m_clientLock);
        if (m_client) {
            // As in init_smtp: nothing sent from now on may reach the released client.
            disconnect(
                this, SIGNAL(connect_login_send(email_message_t)), m_client, SLOT(connect_login_send(email_message_t)));
            m_client->deleteLater();
            m_client = nullptr;
        }
        m_database = nullptr;
    }
    // A null database leaves the engine detached: nothing to listen to or
    // build from (sendEmails, test_email and getServerDescription check).
    if (_database) bind(_database);
}

void smtp_t::bind(database_t* _database) {
    m_database = _database;
    connect(m_database->getRealtime()->getNotifier(), SIGNAL(onRealtimeChangeDatabase(const QJsonObject&)), this,
        SLOT(onRealtimeChangeDatabase(const QJsonObject&)), engine_connection);
    connect(m_database->getPersistent()->getNotifier(), SIGNAL(onPersistentChangeDatabase(const QJsonObject&)), this,
        SLOT(onPersistentChangeDatabase(const QJsonObject&)), engine_connection);
    connect(m_database->getPersistent()->getNotifier(), SIGNAL(onPersistentChangeNotifySMTP(const QJsonObject&)), this,
        SLOT(onPersistentChangeNotifySMTP(const QJsonObject&)), engine_connection);
    init_smtp();
}

void smtp_t::init_smtp() {
    QMutexLocker lock(&m_clientLock);
    if (!m_database) return;  // detached: nothing to build from
    if (m_client) {
        // Nothing sent from now on may reach the released client.
        disconnect(
            this, SIGNAL(connect_login_send(email_message_t)), m_client, SLOT(connect_login_send(email_message_t)));
        m_client->deleteLater();
    }
    m_client = new smtp_client_t(
        loopback_host, 25, database::definition::smtp::type_smtp_connection_type_t::TCP.ToString(), QString());
    connect(m_client, SIGNAL(smtpError(smtp_client_t::SmtpError)), this, SLOT(smtpError(smtp_client_t::SmtpError)),
        engine_connection);
    connect(this, SIGNAL(connect_login_send(email_message_t)), m_client, SLOT(connect_login_send(email_message_t)),
        engine_connection);

    auto* settings = new ps_smtp_notify_t(*m_database->getPersistent()->getDbs()->getNotify()->getSMTP());
    settings->deleteLater();

    m_client->setCA(m_caPath);
    m_client->setHost(settings->getServer());
    m_client->setPort(settings->getPort());
    m_client->setUser(settings->getUsername());
    m_client->setPassword(settings->getPassword());
    m_client->setConnectionType(settings->getConnType());
    m_client->setAuthMethod(settings->getAuthType());

    QString const sender = sender_of(*settings);
    m_client->setSender(sender);
    m_sender = sender.isEmpty() ? email_address_t() : email_address_t(sender, QString());

    // With a stored OAuth login the bearer token is refreshed from it; without
    // one, XOAUTH2 takes the password as the token.
    if (is_xoauth2(*settings) && m_database->getOAuth().isLoggedIn())
        m_client->setTokenSource(std::make_shared<oauth_token_source_t>(m_database->path(), m_caPath));

    // Last, with every setting in place: the new client resumes the outbox.
    m_client->setOutbox(smtp_outbox_t::fileFor(m_database->path()));
}

void smtp_t::onRealtimeChangeDatabase(const QJsonObject&) {
    log(m_logPrefix + QStringLiteral(" - Local realtime items updated -"), 6,
        QStringLiteral("onRealtimeChangeDatabase"), __LINE__);
}

void smtp_t::onPersistentChangeDatabase(QJsonObject) {
    log(m_logPrefix + QStringLiteral(" - Local persistent database updated -"), 6,
        QStringLiteral("onPersistentChangeDatabase"), __LINE__);
    log(QStringLiteral("Reload smtp configuration ... "), 4, QStringLiteral("onPersistentChangeDatabase"), __LINE__);
    // The unique flag prevents duplicate connections, not repeated events: two change notices
    // queue two rebuilds, run one after the other.
    emit reinit_smtp_client();
}

void smtp_t::onPersistentChangeNotifySMTP(const QJsonObject&) {
    log(QStringLiteral("Reload smtp configuration ... "), 4, QStringLiteral("onPersistentChangeNotifySMTP"), __LINE__);
    emit reinit_smtp_client();
}

void smtp_t::smtpError(smtp_client_t::SmtpError) {}

void smtp_t::sendEmails(QList<ps_email_notify_t> _emails, QString _subject, QString _body) {
    if (!m_client) {
        log(m_logPrefix + QStringLiteral("no database: notification not sent"), 2, QStringLiteral("sendEmails"),
            __LINE__);
        return;
    }
    if (_emails.isEmpty()) {
        log(m_logPrefix + QStringLiteral("No eMails to send!"), 6, QStringLiteral("sendEmails"), __LINE__);
        return;
    }
    QList<email_address_t> recipients;
    QList<ps_email_notify_t> const emails = _emails;
    for (ps_email_notify_t const& entry : emails) {
        recipients.append(email_address_t(entry.getAddress(), entry.getDescription()));
        log(m_logPrefix + QStringLiteral(" - Try to send eMail to ") + entry.getDescription() + QStringLiteral(" - ") +
                entry.getAddress() + QStringLiteral(";"),
            4, QStringLiteral("sendEmails"), __LINE__);
    }
    email_address_t sender;
    {
        QMutexLocker lock(&m_clientLock);  // a rebuild rewrites it
        sender = m_sender;
    }
    email_message_t message(nullptr);
    message.setSubject(_subject);
    message.setSender(sender);
    message.setDestinationCCN(recipients);
    message.setBody(m_template.getMessage(_subject, _body));
    emit connect_login_send(message);
}

QString smtp_t::getServerDescription() {
    if (!m_database) return QString();
    auto const installation = m_database->getRealtime()->getDbs()->getInstallation();
    QString result = installation->getDescription();
    if (result.isEmpty()) {
        auto const devices = installation->getMqttDevices();
        for (auto it = devices.cbegin(); it != devices.cend(); ++it) {  // ascending key order
            if (it.value() && it.value()->getType() == QLatin1String("localbroker")) {
                result = it.value()->getSerial();
                break;
            }
        }
    }
    return result;
}

void smtp_t::test_email(ps_smtp_notify_t ps_smtp_notify) {
    if (!m_database) {
        log(QStringLiteral("[") + m_logPrefix + QStringLiteral("] SMTP test error:  [") +
                QString::number(smtp_client_t::InternalError) + QStringLiteral("]no database"),
            2, QStringLiteral("test_email"), __LINE__);
        emit onSMTPNotification(QStringLiteral("SMTP test"), smtp_client_t::InternalError, QStringList());
        return;
    }
    smtp_client_t client(
        loopback_host, 25, database::definition::smtp::type_smtp_connection_type_t::TCP.ToString(), QString());
    client.setCA(m_caPath);
    client.setHost(ps_smtp_notify.getServer());
    client.setPort(ps_smtp_notify.getPort());
    client.setUser(ps_smtp_notify.getUsername());
    client.setPassword(ps_smtp_notify.getPassword());
    client.setConnectionType(ps_smtp_notify.getConnType());
    client.setAuthMethod(ps_smtp_notify.getAuthType());
    QString const sender = sender_of(ps_smtp_notify);
    client.setSender(sender);
    // XOAUTH2 without a token given as the password: the stored OAuth login.
    if (is_xoauth2(ps_smtp_notify) && ps_smtp_notify.getPassword().isEmpty() && m_database->getOAuth().isLoggedIn())
        client.setTokenSource(std::make_shared<oauth_token_source_t>(m_database->path(), m_caPath));

    QList<email_address_t> recipients;
    QString destination;
    auto const notify = m_database->getPersistent()->getDbs()->getNotify();
    auto const emails = notify->getEmails();
    for (auto it = emails.cbegin(); it != emails.cend(); ++it) {  // ascending key order
        ps_email_notify_t const* stored = notify->list_email(it.key());
        if (!stored) continue;  // removed meanwhile
        recipients.append(email_address_t(stored->getAddress(), stored->getDescription()));
        destination += stored->getAddress() + QStringLiteral(";");
        log(QStringLiteral("[") + m_logPrefix + QStringLiteral("] - Try to send eMail to ") + stored->getDescription() +
                QStringLiteral(" - ") + stored->getAddress() + QStringLiteral(";"),
            4, QStringLiteral("test_email"), __LINE__);
    }

    bool outcome = false;
    if (!recipients.isEmpty()) {
        email_message_t message(nullptr);
        message.setSubject(m_testText + getServerDescription());
        if (!sender.isEmpty()) message.setSender(email_address_t(sender, QString()));
        message.setDestinationTO(recipients);
        message.setBody(m_template.getMessage(m_testText, QStringLiteral("Test")));
        log(QStringLiteral("[") + m_logPrefix + QStringLiteral("] Test email destination: ") + destination, 4,
            QStringLiteral("test_email"), __LINE__);
        outcome = client.send(email_message_t(message));
    } else {
        log(QStringLiteral("[") + m_logPrefix +
                QStringLiteral("] Test email destination NOT configred, testing only for connection and login"),
            3, QStringLiteral("test_email"), __LINE__);
        outcome = client.test();
    }
    if (!outcome) {
        log(QStringLiteral("[") + m_logPrefix + QStringLiteral("] SMTP test error:  [") +
                QString::number(client.getErrorValue()) + QStringLiteral("]") + client.getErrorMessage(),
            2, QStringLiteral("test_email"), __LINE__);
    }
    emit onSMTPNotification(QStringLiteral("SMTP test"), client.getErrorValue(), QStringList());
}

}  // namespace smtp_engine
