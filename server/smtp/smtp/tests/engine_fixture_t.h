#pragma once
// A real database file, a loopback SMTP receiver and the engine's log.

#include "loopback_smtp_t.h"

#include "classlogs.h"
#include "database_t.h"
#include "ps_smtp_notify_t.h"
#include "smtp_outbox_t.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <mutex>
#include <vector>

struct line_t {
    QString message;
    int level;
    QString function;
    bool operator==(line_t const& o) const {
        return message == o.message && level == o.level && function == o.function;
    }
};

inline void PrintTo(line_t const& l, std::ostream* os) {
    *os << "{" << l.level << ", " << l.function.toStdString() << ", \"" << l.message.toStdString() << "\"}";
}

class engine_fixture_t : public ::testing::Test {
protected:
    static constexpr const char* sender = "panel@example.org";

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        smtp_outbox_t::setRate(0);  // bursts go out at once: the rate is the outbox tests' subject
        ASSERT_TRUE(server.start());
        db = std::make_unique<database::database_t>(dbPath());
        ASSERT_TRUE(db->isOpen()) << db->lastError().toStdString();
        ASSERT_TRUE(db->storeSMTP(settingsFor(server)));
        observer = utility::logs::classlogs::getInstance()->addObserver([this](utility::logs::record_t const& r) {
            if (!r.file.endsWith(QLatin1String("server/smtp/smtp/smtp_t.cpp"))) return;
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back({r.message, r.level, r.function});
        });
    }
    void TearDown() override {
        utility::logs::classlogs::getInstance()->removeObserver(observer);
        // Let replaced clients and settings copies go.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QString dbPath() const { return dir.filePath(QStringLiteral("home.db")); }

    static database::persistent::objects::ps_smtp_notify_t settingsFor(loopback_smtp_t const& s,
        QString const& user = QString::fromLatin1(sender), QString const& password = QString(),
        QString const& auth = QStringLiteral("NONE")) {
        return database::persistent::objects::ps_smtp_notify_t(
            QStringLiteral("127.0.0.1"), s.port(), user, password, QStringLiteral("TCP"), auth);
    }

    std::vector<line_t> logged() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    void clearLog() {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
    int count(QString const& message) {
        int n = 0;
        for (auto const& l : logged()) n += l.message == message;
        return n;
    }
    // Delivers every event posted to this thread by now and those they post
    // in turn (a change notice queues the change slot, which queues the
    // rebuild), without waiting: before "nothing more happened" checks.
    // Deferred deletions only when asked for.
    static void drainPostedEvents(bool deletions = false) {
        for (int round = 0; round < 8; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            if (deletions) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // Runs the event loop until the predicate holds or the time is up.
    template <typename P> bool waitFor(P predicate, int timeoutMs = 5000) {
        QElapsedTimer t;
        t.start();
        while (!predicate() && t.elapsed() < timeoutMs) QTest::qWait(20);
        return predicate();
    }

    QTemporaryDir dir;
    loopback_smtp_t server;
    std::unique_ptr<database::database_t> db;
    int observer = 0;
    std::mutex mutex;
    std::vector<line_t> lines;
};
