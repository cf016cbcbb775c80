#pragma once
// A fresh folder per test, the database file in it, and helpers to look at
// the file from outside.

#include "database_t.h"
#include "ps_default_t.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>

// Lets failure messages show texts.
inline std::ostream& operator<<(std::ostream& os, QString const& s) { return os << s.toStdString(); }

namespace database_test {

using database::database_t;
using database::definition::type_brand_t;
using database::persistent::objects::ps_email_notify_t;
using database::persistent::objects::ps_smtp_notify_t;

inline QByteArray sha256(QString const& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
}

// Runs SQL on a file with SQLite directly, as another program would.
inline void rawSql(QString const& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    char* error = nullptr;
    // The message stays null on success, hence the guard before it is printed; sqlite3_free
    // accepts null.
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

class database_fixture_t : public ::testing::Test {
public:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString file(QString const& name = QStringLiteral("home.db")) const { return dir_.filePath(name); }

    std::unique_ptr<database_t> open(QString const& path = QString()) {
        // A failed open is recorded but the object is still returned, so the caller can go on to
        // ask it for its state.
        auto db = std::make_unique<database_t>(path.isEmpty() ? file() : path);
        EXPECT_TRUE(db->isOpen()) << db->lastError();
        return db;
    }

    // Every file in the folder with its hash.
    QMap<QString, QByteArray> folderState() const {
        // QMap sorts by name, so two states compare equal whatever order the folder is listed in.
        // Hidden files count too.
        QMap<QString, QByteArray> state;
        for (QString const& name : QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden))
            state.insert(name, sha256(dir_.filePath(name)));
        return state;
    }

    // Runs the writer helper on the database file as another process.
    static QString runWriter(QString const& path, QStringList const& args, int* status = nullptr) {
        QProcess p;
        p.start(QStringLiteral(DATABASE_WRITER), QStringList{path} + args);
        EXPECT_TRUE(p.waitForFinished(30000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        // With a status pointer the caller judges the exit code; without one, a code other than 0
        // fails the test and shows the helper's error output.
        if (status)
            *status = p.exitCode();
        else
            EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return out;
    }

    static ps_smtp_notify_t storedSMTP(database_t const& db) {
        return *db.getPersistent()->getDbs()->getNotify()->getSMTP();
    }

    static QMap<QString, ps_email_notify_t> storedEmails(database_t const& db) {
        QMap<QString, ps_email_notify_t> out;
        const auto emails = db.getPersistent()->getDbs()->getNotify()->getEmails();
        for (auto it = emails.cbegin(); it != emails.cend(); ++it) out.insert(it.key(), *it.value());
        return out;
    }

    static QMap<QString, QPair<QString, QString>> storedDevices(database_t const& db) {
        QMap<QString, QPair<QString, QString>> out;
        const auto devices = db.getRealtime()->getDbs()->getInstallation()->getMqttDevices();
        for (auto it = devices.cbegin(); it != devices.cend(); ++it)
            out.insert(it.key(), qMakePair(it.value()->getType(), it.value()->getSerial()));
        return out;
    }

    // Public because parameter rows outside the class build paths from it. The folder is removed
    // with the fixture, after the test body's locals are gone.
    QTemporaryDir dir_;
};

// The three change signals of one database, observed together.
struct spies_t {
    // SIGNAL() makes a text that Qt looks up at run time, so a signature that does not match gives
    // a spy that counts nothing, not a build error.
    explicit spies_t(database_t& db)
        : smtp(db.getPersistent()->getNotifier(), SIGNAL(onPersistentChangeNotifySMTP(QJsonObject))),
          persistent(db.getPersistent()->getNotifier(), SIGNAL(onPersistentChangeDatabase(QJsonObject))),
          realtime(db.getRealtime()->getNotifier(), SIGNAL(onRealtimeChangeDatabase(QJsonObject))) {}

    int total() const { return smtp.count() + persistent.count() + realtime.count(); }

    QSignalSpy smtp;
    QSignalSpy persistent;
    QSignalSpy realtime;
};

enum class signal_t { smtp, persistent, realtime };

inline const char* signalName(signal_t s) {
    switch (s) {
    case signal_t::smtp: return "onPersistentChangeNotifySMTP";
    case signal_t::persistent: return "onPersistentChangeDatabase";
    case signal_t::realtime: return "onRealtimeChangeDatabase";
    }
    return "";
}

inline QSignalSpy& spyOf(spies_t& spies, signal_t s) {
    return s == signal_t::smtp ? spies.smtp : s == signal_t::persistent ? spies.persistent : spies.realtime;
}

}  // namespace database_test
