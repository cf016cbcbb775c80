#pragma once
// The home database: one SQLite file holding the SMTP settings, the
// recipients, the brand (persistent store) and the installation with its
// MQTT devices (realtime store).
//
// Threads: the object lives in the thread that created it; that thread must
// run an event loop for changes made by other processes to be noticed (the
// file is checked every 250 ms) and for replaced objects to be released.
// The write functions may be called from any thread; their change signals
// are emitted on the calling thread after the write is committed.
// Failure: every function reports failure by its result and lastError();
// nothing throws.

#include "database_export.h"
#include "ps_oauth_notify_t.h"
#include "ps_store_t.h"
#include "rt_store_t.h"
#include "type_brand_t.h"

#include <QMetaType>
#include <QObject>
#include <QString>

namespace database {

class LIBSMTP_DATABASE_EXPORT database_t : public QObject {
    Q_OBJECT
public:
    // Opens the file, creating it (mode 0600) with the current schema when
    // it does not exist. A path that cannot be opened, a symbolic link to a
    // missing file (nothing is created where it points), a file that is not
    // a database of ours or one of a newer schema leaves isOpen() false with
    // a reason in lastError(), and the file untouched.
    explicit database_t(QString const& path, QObject* parent = nullptr);
    ~database_t() override;

    bool isOpen() const;
    // The reason of the most recent failure (open or write); kept until the
    // next failure. Never holds a password.
    QString lastError() const;
    QString path() const;
    static int schemaVersion();
    // Why the file at path is looser than 0600 (group or others may read
    // or write it, and with it the SMTP password): a text naming the path
    // and its mode; empty when it is not, or when there is no such file.
    // (Opening a file others may read also logs that at level 3.) For hosts
    // that warn whatever their log level.
    static QString modeProblem(QString const& path);

    realtime::rt_store_t* getRealtime() const;      // never null, also when not open
    persistent::ps_store_t* getPersistent() const;  // never null, also when not open

    // Writes, each one transaction. false (and lastError()) on failure, with
    // nothing changed and nothing signalled. When a write returns true the
    // in-memory tables already show it and its signal (see ps_notifier_t.h,
    // rt_notifier_t.h) has been emitted; storing equal values again is
    // still a write and is signalled.
    //
    // Refused: a port outside 1..65535, a connection or authentication text
    // that type_smtp_connection_type_t / type_smtp_auth_type_t do not list,
    // a control character in the server or user name. The password is
    // stored as given (the login needs it in clear; the file's mode 0600
    // is its protection).
    bool storeSMTP(persistent::objects::ps_smtp_notify_t const& settings);
    // An OAuth 2.0 login: the SMTP settings and the OAuth settings with
    // their tokens, in one transaction, signalled as an SMTP settings
    // change (a refresh lease held is dropped). Refused besides: a token URL
    // that ps_oauth_notify_t::isAllowedEndpoint() refuses, an empty client
    // id, a refresh token that is not a valid token, a control character.
    // storeSMTP(settings) alone keeps the stored login.
    bool storeSMTP(
        persistent::objects::ps_smtp_notify_t const& settings, persistent::objects::ps_oauth_notify_t const& oauth);
    // Removes the OAuth login and its tokens (a logout), signalled as an
    // SMTP settings change; the SMTP settings stay as they are.
    bool clearOAuth();
    // The OAuth login and tokens as last read (empty when none). Tokens
    // refreshed by oauth_store_t are read silently: no signal.
    persistent::objects::ps_oauth_notify_t getOAuth() const;
    // Returns the new recipient's key, or an empty text on failure (an
    // empty address, or one with a control character). Keys are ten digits,
    // "0000000001" upwards, never reused, so they sort in the order of
    // addition, also across processes. The address is stored as text; the
    // SMTP client checks its syntax.
    QString addEmail(QString const& address, QString const& description);
    bool removeEmail(QString const& key);  // false when no recipient has the key
    bool setBrand(definition::type_brand_t const& brand);
    definition::type_brand_t getBrand() const;
    bool setInstallationDescription(QString const& description);
    bool setMqttDevice(
        QString const& key, QString const& type, QString const& serial);  // adds or replaces; key not empty
    bool removeMqttDevice(QString const& key);

    // Reads the file again now and emits the signals of whatever another
    // process changed; the timer does the same on its own.
    void checkExternalChanges();

private:
    struct impl_t;
    impl_t* d;
};

}  // namespace database

Q_DECLARE_METATYPE(database::database_t*)
