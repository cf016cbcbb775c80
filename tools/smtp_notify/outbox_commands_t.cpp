#include "outbox_commands_t.h"

#include "output_escape_t.h"
#include "smtp_outbox_state_t.h"
#include "smtp_outbox_t.h"
#include "tool_output_t.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QThread>

#include <cmath>

namespace {

using S = smtp_entry_state_t;

// Lines made of escaped fields or JSON, written as they are; errors escaped.
auto& out = tool_output_t::outLine;
auto& err = tool_output_t::err;

// Converted to UTC first, so the text does not depend on the time zone of the machine. An invalid
// time gives an empty string.
QString iso(QDateTime const& t) { return t.isValid() ? t.toUTC().toString(Qt::ISODate) : QString(); }

// A default QJsonValue is JSON null, so a reader can tell "no next attempt" from a time without
// testing for an empty string.
QJsonValue isoOrNull(QDateTime const& t) { return t.isValid() ? QJsonValue(iso(t)) : QJsonValue(); }

QJsonObject json(smtp_outbox_t::entry_t const& e) {
    QJsonArray recipients;
    for (auto const& r : e.recipients)
        recipients.append(QJsonObject{{QStringLiteral("address"), r.address}, {QStringLiteral("state"), r.state},
            {QStringLiteral("reply"), r.reply}});
    return QJsonObject{{QStringLiteral("id"), e.id}, {QStringLiteral("accepted_at"), iso(e.acceptedAt)},
        {QStringLiteral("subject"), e.subject}, {QStringLiteral("state"), e.state},
        {QStringLiteral("recipients"), recipients}, {QStringLiteral("attempts"), e.attempts},
        {QStringLiteral("next"), isoOrNull(e.nextAttempt)},
        {QStringLiteral("message_id"), QString::fromLatin1(e.messageId)}, {QStringLiteral("error"), e.error},
        {QStringLiteral("reply"), e.reply}, {QStringLiteral("reason"), e.reason},
        {QStringLiteral("expires_at"), iso(e.expiresAt)}};
}

// Every field escaped (output_escape_t): stored text cannot forge a line.
QByteArray line(smtp_outbox_t::entry_t const& e) {
    // The dash keeps the column filled, so a line has five fields also when no attempt is planned.
    QString const next = e.nextAttempt.isValid() ? iso(e.nextAttempt) : QStringLiteral("-");
    return output_escape_t::fields({QString::number(e.id), e.state, QString::number(e.attempts), next, e.subject});
}

// Seconds above 0 (decimals allowed), as milliseconds.
bool seconds(QString const& text, qint64* ms) {
    bool ok = false;
    double const v = text.toDouble(&ok);
    // The upper bound keeps the product below within qint64: 1e9 seconds are 1e12 milliseconds.
    // The finite check also catches NaN, which would pass both comparisons.
    if (!ok || !std::isfinite(v) || v <= 0 || v > 1e9) return false;
    *ms = std::max<qint64>(1, qint64(std::llround(v * 1000)));
    return true;
}

// The outbox of an existing file, or null with *status set.
std::shared_ptr<smtp_outbox_t> existing(QString const& file, int* status) {
    // Checked before open(), so that listing or dropping in a missing outbox ends here with status
    // 0 and the caller decides what that means.
    if (!QFileInfo::exists(file)) {
        *status = 0;
        return nullptr;
    }
    auto outbox = smtp_outbox_t::open(file);
    // open() hands back an object even when opening failed, which is why lastError() can still be
    // asked for the cause.
    if (!outbox->isOpen()) {
        // The two-argument arg() replaces both places in one pass, so a "%2" inside the file name
        // is left as it is.
        err(QStringLiteral("cannot open the outbox %1: %2").arg(file, outbox->lastError()));
        *status = 2;
        return nullptr;
    }
    return outbox;
}

}  // namespace

QStringList const& outbox_commands_t::scheduleOptions() {
    static const QStringList names{QStringLiteral("--retry-first"), QStringLiteral("--retry-max"),
        QStringLiteral("--retry-lifetime"), QStringLiteral("--rate")};
    return names;
}

QString outbox_commands_t::scheduleHelp() {
    return QStringLiteral("  --retry-first SECONDS     first retry after this time (default 30)\n"
                          "  --retry-max SECONDS       longest wait between two attempts (default 900)\n"
                          "  --retry-lifetime SECONDS  given up after this time (default 86400)\n"
                          "  --rate PER_MINUTE         messages a minute to the server (default 20, 0: no limit)\n");
}

QByteArray outbox_commands_t::entryJson(QString const& outboxFile, qint64 id) {
    smtp_outbox_t::entry_t e;
    if (!QFileInfo::exists(outboxFile) || !smtp_outbox_t::open(outboxFile)->entry(id, &e)) return QByteArray();
    return QJsonDocument(json(e)).toJson(QJsonDocument::Compact);
}

bool outbox_commands_t::applySchedule(cli_args_t const& args, QString* reason) {
    // 0 marks an option that was not given. seconds() yields at least 1, so a given value can
    // never be mistaken for it.
    qint64 first = 0, longest = 0, lifetime = 0;
    // Each option name is paired with the variable it fills, so one loop checks all three with the
    // same message.
    struct {
        const char* name;
        qint64* ms;
    } const times[] = {{"--retry-first", &first}, {"--retry-max", &longest}, {"--retry-lifetime", &lifetime}};
    for (auto const& t : times) {
        QString const name = QString::fromLatin1(t.name);
        if (args.has(name) && !seconds(args.value(name), t.ms)) {
            *reason = QStringLiteral("%1 takes a number of seconds above 0").arg(name);
            return false;
        }
    }
    // -1 marks an absent --rate, because 0 is a valid value meaning no limit.
    int rate = -1;
    if (args.has(QStringLiteral("--rate"))) {
        bool ok = false;
        rate = args.value(QStringLiteral("--rate")).toInt(&ok);
        if (!ok || rate < 0 || rate > 60000) {
            *reason = QStringLiteral("--rate takes a number of messages a minute from 0 (no limit) to 60000");
            return false;
        }
    }
    // Reached only when all four options have passed: an error in --rate must not leave the retry
    // times already changed.
    smtp_outbox_t::setRetrySchedule(first, longest, lifetime);
    smtp_outbox_t::setRate(rate);
    return true;
}

int outbox_commands_t::list(QString const& file, cli_args_t const& args) {
    bool const asJson = args.has(QStringLiteral("--json"));
    smtp_outbox_t::filter_t filter;
    if (args.has(QStringLiteral("--state"))) {
        QStringList states;
        for (S state : smtp_outbox_state_t::stored()) states << smtp_outbox_state_t::text(state);
        filter.state = args.value(QStringLiteral("--state"));
        if (!states.contains(filter.state)) {
            err(QStringLiteral("--state takes one of %1").arg(states.join(QStringLiteral(", "))));
            return 2;
        }
    }
    if (args.has(QStringLiteral("--limit"))) {
        bool ok = false;
        filter.limit = args.value(QStringLiteral("--limit")).toLongLong(&ok);
        if (!ok || filter.limit <= 0) {
            err(QStringLiteral("--limit takes a number of entries above 0"));
            return 2;
        }
    }
    int status = 0;
    auto outbox = existing(file, &status);
    if (!outbox) return status;
    // Each line written as its row is read: the memory does not grow with the file.
    if (!outbox->list(filter, [asJson](smtp_outbox_t::entry_t const& e) {
            out(asJson ? QJsonDocument(json(e)).toJson(QJsonDocument::Compact) : line(e));
            return true;
        })) {
        err(QStringLiteral("cannot read the outbox %1: %2").arg(file, outbox->lastError()));
        return 1;
    }
    return 0;
}

int outbox_commands_t::drop(QString const& file, QStringList const& operands, bool all) {
    // True when both or neither of --all and an ID are given: with all false and no operands both
    // sides are false, and with all true and one operand both are true. A second ID is refused as
    // well.
    if (all == !operands.isEmpty() || operands.size() > 1) {
        err(QStringLiteral("usage: smtp-notify outbox drop ID|--all"));
        return 2;
    }
    bool isNumber = false;
    qint64 const id = all ? 0 : operands.at(0).toLongLong(&isNumber);
    // Text that is no number, 0 and negative numbers are answered like an unknown entry, before
    // the file is touched.
    if (!all && (!isNumber || id <= 0)) {
        err(QStringLiteral("no outbox entry has the id \"%1\"").arg(operands.at(0)));
        return 2;
    }
    int status = 0;
    auto outbox = existing(file, &status);
    if (!outbox) {
        // In a missing outbox no ID can exist, so a single drop fails with 2, while --all has
        // nothing to do and reports "dropped 0" with status 0.
        if (status == 0 && !all) {
            err(QStringLiteral("no outbox entry has the id %1").arg(id));
            return 2;
        }
        if (status == 0) out("dropped 0");
        return status;
    }
    if (all) {
        // A negative count signals failure; 0 is a success with nothing to drop.
        int const n = outbox->dropAll();
        if (n < 0) {
            err(QStringLiteral("cannot drop: %1").arg(outbox->lastError()));
            return 1;
        }
        out("dropped " + QByteArray::number(n));
        return 0;
    }
    smtp_outbox_t::entry_t e;
    // Looked up first to keep the results apart: an unknown ID ends with 2, a drop that fails on a
    // known one with 1.
    if (!outbox->entry(id, &e)) {
        err(QStringLiteral("no outbox entry has the id %1").arg(id));
        return 2;
    }
    if (!outbox->drop(id)) {
        err(QStringLiteral("cannot drop %1: %2").arg(id).arg(outbox->lastError()));
        return 1;
    }
    out("dropped " + QByteArray::number(id));
    return 0;
}

namespace {

// Why an entry the command waited for had no attempt.
QString notAttempted(smtp_outbox_t::entry_t const& e) {
    switch (e.stateValue()) {
    case S::failed:
        if (e.reason.contains(QLatin1String("lifetime ended"))) return QStringLiteral("its lifetime ended");
        break;
    case S::held: return QStringLiteral("held: ") + e.reason;
    case S::sending: return QStringLiteral("another process is sending it");
    case S::pending: return QStringLiteral("waiting for the rate");
    default: break;
    }
    return e.reason;
}

int statusOf(QVector<smtp_outbox_t::entry_t> const& all) {
    bool pending = false, held = false;
    for (auto const& e : all) {
        S const state = e.stateValue();
        pending = pending || state == S::pending || state == S::sending;
        held = held || state == S::held;
    }
    return pending ? outbox_commands_t::queuedStatus : held ? outbox_commands_t::heldStatus : 0;
}

// The wait for the attempts asked for (attempts: id -> attempts before);
// false (the error printed) when the outbox cannot be read.
bool waitForAttempts(smtp_outbox_t& outbox, QString const& file, QMap<qint64, int> const& attempts,
    std::function<bool()> const& stopped) {
    // Wait (the host's loop and the client's threads running) until each has
    // been attempted once more, by this process or another, each attempt at
    // most its exchange limit and 5 s, and giving up when nothing moved for
    // the rate's interval and 5 s (the rest waits for the rate, or for
    // another process).
    int const rate = smtp_outbox_t::rate();
    qint64 const idleMs = (rate > 0 ? 60000 / rate : 0) + 5000;
    QElapsedTimer sinceChange;
    sinceChange.start();
    QMap<qint64, qint64> sendingSince;  // id -> ms of the clock below
    QElapsedTimer clock;
    clock.start();
    QString lastSeen;
    QVector<smtp_outbox_t::entry_t> now;
    // Between the looks at the entries themselves (a second apart), two index
    // looks tell whether anything asked for is still due or in flight, so the
    // wait costs the same however many entries the file holds.
    qint64 const askedAt = QDateTime::currentMSecsSinceEpoch();
    qint64 lastLook = -1000;
    for (;;) {
        bool due = true;
        if (!outbox.waitingAt(askedAt, &due)) {
            err(QStringLiteral("cannot read the outbox %1: %2").arg(file, outbox.lastError()));
            return false;
        }
        if (due && clock.elapsed() - lastLook < 1000 && !(stopped && stopped())) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(20);
            continue;
        }
        lastLook = clock.elapsed();
        // What has finished drops out of this list: it was attempted.
        if (!outbox.unfinished(&now)) {
            err(QStringLiteral("cannot read the outbox %1: %2").arg(file, outbox.lastError()));
            return false;
        }
        bool waiting = false, inFlight = false;
        QString seen;
        for (auto const& e : now) {
            auto const was = attempts.constFind(e.id);
            if (was == attempts.constEnd()) continue;
            seen += QStringLiteral("%1:%2:%3;").arg(e.id).arg(e.state).arg(e.attempts);
            S const state = e.stateValue();
            bool const sending = state == S::sending;
            if (sending && !sendingSince.contains(e.id)) sendingSince.insert(e.id, clock.elapsed());
            if (!sending) sendingSince.remove(e.id);
            bool const open = smtp_outbox_state_t::waiting(state) && (sending || e.attempts <= was.value());
            if (!open) continue;
            if (sending && clock.elapsed() - sendingSince.value(e.id) < outbox_commands_t::kAttemptBoundMs)
                inFlight = true;
            if (!sending) waiting = true;
        }
        if (seen != lastSeen) {
            lastSeen = seen;
            sinceChange.restart();
        }
        if (!waiting && !inFlight) break;
        if (!inFlight && sinceChange.elapsed() >= idleMs) break;
        if (stopped && stopped()) break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    return true;
}

}  // namespace

int outbox_commands_t::attemptAndReport(QString const& file, bool makeDue, std::function<bool()> const& stopped) {
    auto outbox = smtp_outbox_t::open(file);
    if (!outbox->isOpen()) {
        err(QStringLiteral("cannot open the outbox %1: %2").arg(file, outbox->lastError()));
        return 2;
    }
    QVector<smtp_outbox_t::entry_t> before;
    if (!outbox->list(&before)) {
        err(QStringLiteral("cannot read the outbox %1: %2").arg(file, outbox->lastError()));
        return 1;
    }
    qint64 const nowMs = QDateTime::currentMSecsSinceEpoch();
    QMap<qint64, int> attempts;
    for (auto const& e : before) {
        S const state = e.stateValue();
        bool const waiting = smtp_outbox_state_t::waiting(state);
        // A pass (run --once) takes what is due now; a flush every waiting one.
        bool const due =
            makeDue || state == S::sending ||
            (state == S::pending && (!e.nextAttempt.isValid() || e.nextAttempt.toMSecsSinceEpoch() <= nowMs));
        if (waiting && due) attempts.insert(e.id, e.attempts);
    }
    if (makeDue) {
        // Entries left in flight by a process that is gone come back too.
        for (qint64 id : outbox->flush())
            if (!attempts.contains(id))
                for (auto const& e : before)
                    if (e.id == id) attempts.insert(id, e.attempts);
        if (!outbox->lastError().isEmpty()) {
            err(QStringLiteral("cannot write the outbox %1: %2").arg(file, outbox->lastError()));
            for (auto const& e : before)
                if (attempts.contains(e.id))
                    err(QStringLiteral("not attempted %1: the outbox cannot be written").arg(e.id));
            return 2;
        }
    }
    if (!waitForAttempts(*outbox, file, attempts, stopped)) return 1;
    // The report: every entry asked for, finished ones included.
    QVector<smtp_outbox_t::entry_t> now;
    if (!outbox->list(&now)) {
        err(QStringLiteral("cannot read the outbox %1: %2").arg(file, outbox->lastError()));
        return 1;
    }
    for (auto const& e : now) {
        auto const was = attempts.constFind(e.id);
        if (was == attempts.constEnd()) continue;
        out(line(e));
        bool const attempted = e.attempts > was.value() && e.stateValue() != S::sending;
        if (!attempted && e.stateValue() != S::delivered)
            err(QStringLiteral("not attempted %1: %2").arg(e.id).arg(notAttempted(e)));
    }
    return statusOf(now);
}

int outbox_commands_t::flush(QString const& file, std::function<bool()> const& stopped) {
    return attemptAndReport(file, true, stopped);
}

int outbox_commands_t::run(QString const& file, bool once, std::function<bool()> const& stopped) {
    if (once) return attemptAndReport(file, false, stopped);
    auto outbox = smtp_outbox_t::open(file);
    if (!outbox->isOpen()) {
        err(QStringLiteral("cannot open the outbox %1: %2").arg(file, outbox->lastError()));
        return 2;
    }
    // The host's client retries on the schedule; this only watches until
    // nothing waits any more (or a signal).
    QVector<smtp_outbox_t::entry_t> now;
    for (;;) {
        if (!outbox->list(&now)) {
            err(QStringLiteral("cannot read the outbox %1: %2").arg(file, outbox->lastError()));
            return 1;
        }
        if (statusOf(now) == 0 || (stopped && stopped())) break;
        for (int i = 0; i < 10 && !(stopped && stopped()); ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(50);
        }
    }
    return statusOf(now);
}
