/*
 * Gives hosts the view of one outbox file as a QObject: calls go to the store, which does the
 * database work, and stored rows come back as public entries with texts and UTC times. open()
 * hands out one shared object per file in the process, and a file that would not open still yields
 * an object, whose lastError() tells why and whose reopen() tries again. Failures are kept as a
 * text under the object's mutex, while successful drops and releases are announced through
 * changed(). The static settings at the end belong to the process-wide runtime, not to one outbox.
 */
#include "smtp_outbox_t.h"

#include "smtp_outbox_store_t.h"
#include "smtp_runtime_core_t.h"
#include "smtp_runtime_t.h"

#include "classlogs.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace {

// One key per file, also before the file exists.
QString canonical(QString const& path) {
    // Only the directory is resolved, because canonicalPath() is empty for something that does not
    // exist and the file may still have to be made. With /var/a a link to /var/b, "/var/a/x.db"
    // gives "/var/b/x.db"; when the directory is missing too, the plain absolute path is the key.
    QFileInfo const info(path);
    QString const dir = info.absoluteDir().canonicalPath();
    return dir.isEmpty() ? info.absoluteFilePath() : dir + QLatin1Char('/') + info.fileName();
}

// Zero means "none" in the store and becomes a null QDateTime rather than 1970; 1000 becomes one
// second past the epoch.
QDateTime utc(qint64 ms) { return ms > 0 ? QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC) : QDateTime(); }

// A damaged file the store set aside while opening (level 2: it held
// notifications that are no longer kept).
void logSetAside(smtp_outbox_store_t& store) {
    // The store hands out its note once, so calling this after every open logs a set-aside file a
    // single time.
    QString const note = store.takeSetAside();
    if (note.isEmpty()) return;
    utility::logs::classlogs::getInstance()->log_asynch(
        QStringLiteral("outbox damaged: %1; a new outbox keeps the notifications from now on").arg(note),
        utility::logs::LogLevel(2), QStringLiteral("smtp_outbox"), __FILE__, __LINE__);
}

}  // namespace

// The mutex guards error and wake alone. path and store are set in the constructor and never
// replaced, so they are read without it, and the store does its own locking.
struct smtp_outbox_t::impl_t {
    QString path;
    std::shared_ptr<smtp_outbox_store_t> store;
    mutable std::mutex mutex;
    QString error;
    std::function<void()> wake;  // the process's sender for this file, when there is one

    void setError(QString const& e) {
        std::lock_guard<std::mutex> lock(mutex);
        error = e;
    }
    void poke() {
        std::function<void()> w;
        {
            // wake is copied under the lock and called outside it: the mutex is not recursive, so
            // a wake that came back to setWake() or lastError() would otherwise deadlock.
            std::lock_guard<std::mutex> lock(mutex);
            w = wake;
        }
        if (w) w();
    }
};

smtp_outbox_t::smtp_outbox_t(QString const& path) : d(std::make_unique<impl_t>()) {
    d->path = path;
    d->store = std::make_shared<smtp_outbox_store_t>(path);
    QString err;
    // No lock is needed here, as no other thread can have the object yet.
    if (!d->store->open(&err)) d->error = err;
    logSetAside(*d->store);
}

smtp_outbox_t::~smtp_outbox_t() = default;

std::shared_ptr<smtp_outbox_t> smtp_outbox_t::open(QString const& path) {
    QString const key = canonical(path);
    // One object per file in the process: the default runtime keeps them.
    std::shared_ptr<smtp_runtime_core_t> const core = smtp_runtime_t::instance().core();
    // Held until the new object is registered, its database opening included, so two threads
    // asking for the same file cannot each make one. core is declared before the lock and so
    // outlives it, which keeps the mutex alive until it is released.
    std::lock_guard<std::mutex> lock(core->outboxesMutex);
    auto& registry = core->outboxes;
    // The registry holds weak references, so an outbox ends with its last user; the dead entries
    // are swept out at each open().
    for (auto it = registry.begin(); it != registry.end();)
        it = it->second.expired() ? registry.erase(it) : std::next(it);
    auto found = registry.find(key);
    if (found != registry.end())
        if (auto existing = found->second.lock()) return existing;
    std::shared_ptr<smtp_outbox_t> made(new smtp_outbox_t(key));
    // No thread affinity: the instance is shared by threads and may be
    // released on any of them; its signal is emitted where a change happens.
    made->moveToThread(nullptr);
    registry[key] = made;
    return made;
}

std::shared_ptr<smtp_outbox_store_t> smtp_outbox_t::store() const { return d->store; }

// Replaces the earlier callback. A poke() that has already copied the old one may still call it
// afterwards, so what it captured must stay valid until then.
void smtp_outbox_t::setWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(d->mutex);
    d->wake = std::move(wake);
}

bool smtp_outbox_t::isOpen() const { return d->store->isOpen(); }

bool smtp_outbox_t::reopen() {
    QString err;
    bool const ok = d->store->open(&err);
    logSetAside(*d->store);
    if (!ok) d->setError(err);
    return ok;
}

// The latest failure: no successful call clears it, so it means something only after a call that
// reported failure.
QString smtp_outbox_t::lastError() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->error;
}

QString smtp_outbox_t::path() const { return d->path; }
int smtp_outbox_t::schemaVersion() { return smtp_outbox_store_t::schemaVersion(); }

QString smtp_outbox_t::mailboxKey(QString const& address) {
    QString const a = address.trimmed();
    int const at = a.lastIndexOf(QLatin1Char('@'));
    return at < 0 ? a : a.left(at + 1) + a.mid(at + 1).toLower();
}

smtp_recipient_state_t smtp_outbox_t::recipient_t::stateValue() const {
    // The preset failed is the answer whenever parse() writes nothing.
    smtp_recipient_state_t value = smtp_recipient_state_t::failed;
    smtp_outbox_state_t::parse(state, &value);
    return value;
}

smtp_entry_state_t smtp_outbox_t::entry_t::stateValue() const {
    smtp_entry_state_t value = smtp_entry_state_t::failed;
    smtp_outbox_state_t::parse(state, &value);
    return value;
}

// Emitted on the calling thread with this object's mutex free, so a directly connected slot may
// call the outbox again.
void smtp_outbox_t::announce(qint64 id, smtp_entry_state_t state) {
    emit changed(id, smtp_outbox_state_t::text(state));
}

namespace {
smtp_outbox_t::entry_t publicEntry(smtp_outbox_store_t::entry_t const& e) {
    smtp_outbox_t::entry_t p;
    p.id = e.id;
    p.acceptedAt = utc(e.acceptedMs);
    p.subject = e.subject;
    p.state = smtp_outbox_state_t::text(e.state);
    for (auto const& r : e.recipients)
        p.recipients.push_back({r.address, smtp_outbox_state_t::text(r.state), r.code, r.reply});
    p.attempts = e.attempts;
    // Shown for pending entries alone; in any other state a stored next time is not passed on.
    p.nextAttempt = e.state == smtp_entry_state_t::pending ? utc(e.nextMs) : QDateTime();
    p.error = e.error;
    p.reply = e.reply;
    p.reason = e.reason;
    p.messageId = e.messageId;
    p.expiresAt = utc(e.expiresMs);
    return p;
}
}  // namespace

bool smtp_outbox_t::list(QVector<entry_t>* entries) const {
    entries->clear();
    QVector<smtp_outbox_store_t::entry_t> all;
    QString err;
    bool ok = d->store->list(&all, &err);
    // Found damaged: set aside and made anew by the reopen, read once more.
    if (!ok && !d->store->isOpen() && const_cast<smtp_outbox_t*>(this)->reopen()) ok = d->store->list(&all, &err);
    if (!ok) {
        d->setError(err);
        return false;
    }
    entries->reserve(all.size());
    for (auto const& e : all) entries->push_back(publicEntry(e));
    return true;
}

bool smtp_outbox_t::list(filter_t const& filter, std::function<bool(entry_t const&)> const& visit) const {
    QString err;
    smtp_outbox_store_t::filter_t f;
    f.limit = filter.limit;
    if (!filter.state.isEmpty()) {
        smtp_entry_state_t state;
        // A text that names no stored state: no entry has it.
        if (!smtp_outbox_state_t::parse(filter.state, &state) || state == smtp_entry_state_t::dropped) {
            if (d->store->isOpen()) return true;
            d->setError(QStringLiteral("the outbox %1 is not open").arg(d->path));
            return false;
        }
        f.state = state;
    }
    // visit runs under the store's lock, so it must not call back into this outbox's store;
    // returning false ends the reading.
    if (!d->store->list(
            f, [&visit](smtp_outbox_store_t::entry_t&& e) { return visit(publicEntry(e)); }, &err)) {
        d->setError(err);
        return false;
    }
    return true;
}

bool smtp_outbox_t::unfinished(QVector<entry_t>* entries) const {
    entries->clear();
    QString err;
    if (!d->store->unfinished(
            [entries](smtp_outbox_store_t::entry_t&& e) {
                // Entries are added as they are read, so a failure midway can leave some in the
                // list; use it only after true.
                entries->push_back(publicEntry(e));
                return true;
            },
            &err)) {
        d->setError(err);
        return false;
    }
    return true;
}

bool smtp_outbox_t::waitingAt(qint64 atMs, bool* waiting) const {
    QString err;
    if (!d->store->waitingAt(atMs, waiting, &err)) {
        d->setError(err);
        return false;
    }
    return true;
}

bool smtp_outbox_t::entry(qint64 id, entry_t* out) const {
    smtp_outbox_store_t::entry_t e;
    QString err;
    if (!d->store->get(id, &e, &err)) {
        d->setError(err);
        return false;
    }
    *out = publicEntry(e);
    return true;
}

bool smtp_outbox_t::drop(qint64 id) {
    QString err;
    if (!d->store->drop(id, &err)) {
        d->setError(err);
        return false;
    }
    // Announced only once the store has removed the entry, so a listener never hears of a drop
    // that failed.
    announce(id, smtp_entry_state_t::dropped);
    return true;
}

int smtp_outbox_t::dropAll() {
    QVector<entry_t> before;
    // The ids have to be read before the deletion, as nothing is left afterwards to announce them
    // from.
    list(&before);
    QString err;
    int const n = d->store->dropAll(&err);
    if (n < 0) {
        d->setError(err);
        return -1;
    }
    for (entry_t const& e : before) announce(e.id, smtp_entry_state_t::dropped);
    return n;
}

QVector<qint64> smtp_outbox_t::flush() {
    qint64 const now = QDateTime::currentMSecsSinceEpoch();
    QString err;
    // Held entries are released before makeDue(), so that they are already pending when it
    // collects its ids. Only they are announced, because for them the state changes, and the
    // sender is woken last, when everything due is in the file.
    QVector<qint64> released = d->store->release(QByteArray(), true, now, &err);
    QVector<qint64> due = d->store->makeDue(now, &err);
    if (!err.isEmpty()) d->setError(err);
    for (qint64 id : released) announce(id, smtp_entry_state_t::pending);
    d->poke();
    // Oldest first: the pending ones (the released among them) in order.
    return due;
}

void smtp_outbox_t::setDefaultFile(QString const& path) { smtp_runtime_t::instance().core()->setOutboxFile(path); }

void smtp_outbox_t::setEnabled(bool on) { smtp_runtime_t::instance().core()->setOutboxEnabled(on); }

QString smtp_outbox_t::fileFor(QString const& databasePath) {
    return smtp_runtime_t::instance().core()->outboxFileFor(databasePath);
}

void smtp_outbox_t::setRetrySchedule(qint64 firstMs, qint64 maxMs, qint64 lifetime) {
    smtp_runtime_t::instance().setRetrySchedule(firstMs, maxMs, lifetime);
}

void smtp_outbox_t::retrySchedule(qint64* firstMs, qint64* maxMs, qint64* lifetime) {
    smtp_runtime_t::instance().retrySchedule(firstMs, maxMs, lifetime);
}

void smtp_outbox_t::setRate(int perMinute) { smtp_runtime_t::instance().setRate(perMinute); }

int smtp_outbox_t::rate() { return smtp_runtime_t::instance().rate(); }
