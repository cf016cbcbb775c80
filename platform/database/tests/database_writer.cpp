// Writes one change to a database file, as another process of the host would.
//   database_writer <file> smtp <server> <port> <user> <password> <conn> <auth>
//   database_writer <file> email <address> <description>      (prints the key)
//   database_writer <file> emails <count> <prefix>             (adds <count> recipients)
//   database_writer <file> remove-email <key>
//   database_writer <file> brand <text>
//   database_writer <file> installation <description>
//   database_writer <file> device <key> <type> <serial>
//   database_writer <file> remove-device <key>
// Exit status 0 on success, 1 when the write fails, 2 on wrong use.
#include "database_t.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    if (a.size() < 3) return 2;
    database::database_t db(a[1]);
    if (!db.isOpen()) {
        std::fprintf(stderr, "%s\n", qPrintable(db.lastError()));
        return 1;
    }
    const QString op = a[2];
    const int n = a.size() - 3;
    bool ok = false;
    if (op == "smtp" && n == 6) {
        ok = db.storeSMTP(database::persistent::objects::ps_smtp_notify_t(a[3], a[4].toInt(), a[5], a[6], a[7], a[8]));
    } else if (op == "email" && n == 2) {
        const QString key = db.addEmail(a[3], a[4]);
        ok = !key.isEmpty();
        std::printf("%s\n", qPrintable(key));
    } else if (op == "emails" && n == 2) {
        ok = true;
        for (int i = 0; i < a[3].toInt() && ok; ++i)
            ok = !db.addEmail(QStringLiteral("%1%2@example.org").arg(a[4]).arg(i), QString()).isEmpty();
    } else if (op == "remove-email" && n == 1) {
        ok = db.removeEmail(a[3]);
    } else if (op == "brand" && n == 1) {
        ok = db.setBrand(database::definition::type_brand_t::getType(a[3]));
    } else if (op == "installation" && n == 1) {
        ok = db.setInstallationDescription(a[3]);
    } else if (op == "device" && n == 3) {
        ok = db.setMqttDevice(a[3], a[4], a[5]);
    } else if (op == "remove-device" && n == 1) {
        ok = db.removeMqttDevice(a[3]);
    } else {
        return 2;
    }
    if (!ok) std::fprintf(stderr, "%s\n", qPrintable(db.lastError()));
    return ok ? 0 : 1;
}
