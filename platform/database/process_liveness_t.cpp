#include "process_liveness_t.h"

#include <QFile>
#include <QList>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace database {

namespace {

// Field 3 (state) and field 22 (start time) of /proc/PID/stat; false when unreadable.
// This process reads its own through its main thread's entry, which holds the
// same fields: a user-mode emulator answers /proc/self/stat and /proc/PID/stat
// for the emulated process itself with figures of its own (a start time a tick
// or more off the kernel's), so another process would take this one as gone.
bool readStat(qint64 pid, char* state, qint64* start) {
    QFile f(pid == qint64(::getpid()) ? QStringLiteral("/proc/%1/task/%1/stat").arg(pid)
                                      : QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return false;
    QByteArray const stat = f.read(4096);
    int const close = stat.lastIndexOf(')');  // the command name may hold blanks and parentheses
    if (close < 0 || close + 2 >= stat.size()) return false;
    QList<QByteArray> const fields = stat.mid(close + 2).split(' ');
    if (fields.size() <= 19 || fields.at(0).isEmpty()) return false;
    *state = fields.at(0).at(0);
    *start = fields.at(19).toLongLong();
    return true;
}

}  // namespace

QByteArray process_liveness_t::bootId() {
    // Never destroyed: a worker thread may still ask while the process exits.
    static QByteArray const* const id = [] {
        QFile f(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        return new QByteArray(f.open(QIODevice::ReadOnly) ? f.read(64).trimmed() : QByteArray());
    }();
    return *id;
}

qint64 process_liveness_t::startTime(qint64 pid) {
    char state = 0;
    qint64 start = 0;
    return pid > 0 && readStat(pid, &state, &start) ? start : 0;
}

process_liveness_t::identity_t process_liveness_t::self() {
    static identity_t const* const me = new identity_t{qint64(::getpid()), startTime(::getpid()), bootId()};
    return *me;
}

bool process_liveness_t::alive(identity_t const& who) {
    if (who.pid <= 0) return false;
    QByteArray const boot = bootId();
    if (!who.boot.isEmpty() && !boot.isEmpty() && who.boot != boot) return false;
    if (::kill(pid_t(who.pid), 0) != 0 && errno != EPERM) return false;
    char state = 0;
    qint64 start = 0;
    if (!readStat(who.pid, &state, &start)) return true;  // no /proc to ask (hidepid): the signal's answer stands
    if (state == 'Z' || state == 'X' || state == 'x') return false;
    return who.start == 0 || start == 0 || start == who.start;
}

QString process_liveness_t::text(identity_t const& who) {
    return QStringLiteral("%1 %2 %3")
        .arg(who.pid)
        .arg(who.start)
        .arg(QString::fromLatin1(who.boot.isEmpty() ? QByteArray("-") : who.boot));
}

bool process_liveness_t::parse(QString const& text, identity_t* out) {
    QStringList const parts = text.split(QLatin1Char(' '));
    if (parts.size() != 3) return false;
    bool pidOk = false, startOk = false;
    identity_t who;
    who.pid = parts.at(0).toLongLong(&pidOk);
    who.start = parts.at(1).toLongLong(&startOk);
    if (!pidOk || !startOk || who.pid <= 0 || who.start < 0 || parts.at(2).isEmpty()) return false;
    if (parts.at(2) != QLatin1String("-")) who.boot = parts.at(2).toLatin1();
    *out = who;
    return true;
}

}  // namespace database
