// Helper of the kill storms: writes without end until it is killed.
//   storm_writer file PATH   writeToFile of two alternating documents (each
//                            large enough that a write takes a while);
//                            prints "WROTE <n>" after each completed write
//   storm_writer db PATH     stores the SMTP port 1, 2, 3, ... in the
//                            database; prints "COMMITTED <n>" after each
//                            write returned true
#include "database_t.h"
#include "ps_smtp_notify_t.h"
#include "utility_t.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <cstdio>
#include <cstring>

// Document n: a generation number and a payload that tells the generation
// in every element, so a file mixing two writes is detected.
QJsonObject document(int n) {
    QJsonArray payload;
    for (int i = 0; i < 4000; ++i) payload.append(QStringLiteral("gen-%1-item-%2").arg(n % 2).arg(i));
    return QJsonObject{{QStringLiteral("generation"), n % 2}, {QStringLiteral("payload"), payload}};
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) return 2;
    QString const path = QString::fromLocal8Bit(argv[2]);
    if (std::strcmp(argv[1], "file") == 0) {
        QJsonObject const docs[] = {document(0), document(1)};
        for (int n = 1;; ++n) {
            if (!utility::utility_t::writeToFile(path, docs[n % 2])) return 3;
            std::printf("WROTE %d\n", n);
            std::fflush(stdout);
        }
    }
    if (std::strcmp(argv[1], "db") == 0) {
        database::database_t db(path);
        if (!db.isOpen()) return 3;
        for (int n = 1;; ++n) {
            database::persistent::objects::ps_smtp_notify_t s(QStringLiteral("127.0.0.1"), n % 65535 + 1,
                QStringLiteral("user%1@example.org").arg(n), QString(), QStringLiteral("TCP"), QStringLiteral("NONE"));
            if (!db.storeSMTP(s)) return 4;
            std::printf("COMMITTED %d\n", n);
            std::fflush(stdout);
        }
    }
    return 2;
}
