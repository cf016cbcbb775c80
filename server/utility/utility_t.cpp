#include "utility_t.h"

#include "classlogs.h"
#include "json_prescan_t.h"

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QException>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonParseError>
#include <QRegExp>
#include <QSaveFile>
#include <QStringView>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace utility {

namespace {

void log(QString const& message, int level, const char* function, unsigned line) {
    logs::classlogs::getInstance()->log_asynch(
        message, logs::LogLevel(level), QString::fromLatin1(function), __FILE__, line);
}

int toIndex(QStringView text) {
    // A text that is empty, not a number or too large for int gives 0. A minus sign is accepted:
    // "-1" comes back as -1, so callers must check the range.
    bool ok = false;
    const int n = text.toInt(&ok, 10);
    return ok ? n : 0;
}

// One level of a path: the head, the rest and the bracket index. Only the
// first "/", "[" and "]" of the path count. The index is read only when it
// is asked for: most levels are object levels.
struct split_t {
    // All three are views into the caller's string, not copies, so that string must outlive this
    // struct. The public functions meet this because their path parameter lives through the whole
    // call.
    QStringView path;
    QStringView head;
    QStringView rest;

    int index() const {
        const qsizetype b = path.indexOf(QLatin1Char('['));
        const qsizetype c = path.indexOf(QLatin1Char(']'));
        const qsizetype start = b + 1;  // 0 when there is no "["
        return toIndex(c >= start ? path.mid(start, c - start) : path.mid(start));
    }
};

split_t split(QStringView path) {
    split_t r;
    r.path = path;
    // Scan to the first "/" or "[", noting a "]" met on the way.
    const QChar* text = path.data();
    const qsizetype n = path.size();
    qsizetype i = 0, c = -1;
    for (; i < n; ++i) {
        const char16_t ch = text[i].unicode();
        if (ch == u'/' || ch == u'[') break;
        if (ch == u']' && c < 0) c = i;
    }
    if (i == n) {  // neither "/" nor "[": the whole path is the head
        r.head = path;
    } else if (text[i] == QLatin1Char('/')) {  // slash-led
        r.head = path.left(i);
        if (i >= 1) r.rest = path.mid(i + 1);
    } else {  // bracket-led
        r.head = path.left(i);
        if (c < 0) c = path.indexOf(QLatin1Char(']'), i + 1);
        if (c >= 1) {
            r.rest = path.mid(c + 1);
            if (r.rest.startsWith(QLatin1Char('/'))) r.rest = r.rest.mid(1);
        }
    }
    return r;
}

QJsonValue elementAt(QJsonArray const& array, int index) {
    if (index < 0 || index >= array.size()) return QJsonValue(QJsonValue::Undefined);
    return array.at(index);
}

// A missing member and a stored Null look alike in this result, which is why update() asks
// contains() before it removes.
QJsonValue memberOf(QJsonObject const& object, QStringView name) {
    const auto it = object.constFind(name);
    return it == object.constEnd() ? QJsonValue(QJsonValue::Null) : it.value();
}

// The child a head selects on a level. On an array level the caller picks
// the position (the reading takes the head, the update the head or the
// bracket index, see the header).
QJsonValue selectedChild(QJsonValue const& value, QStringView head, int arrayIndex) {
    if (value.isArray()) return elementAt(value.toArray(), arrayIndex);
    if (value.isObject()) return memberOf(value.toObject(), head);
    return QJsonValue(QJsonValue::Null);
}

QJsonValue read(QJsonValue current, QStringView path) {
    for (;;) {
        const split_t p = split(path);
        QJsonValue child;
        if (current.isObject()) {
            // An object never holds Undefined: it stands for a missing member.
            child = current.toObject().value(p.head);
            if (child.isUndefined()) return QJsonValue(QJsonValue::Null);
        } else if (current.isArray()) {
            child = elementAt(current.toArray(), toIndex(p.head));
        } else {
            return QJsonValue(QJsonValue::Null);
        }
        if (p.rest.isEmpty()) return child;
        if (child.isArray())
            current = elementAt(child.toArray(), p.index());
        else if (child.isObject())
            current = std::move(child);
        else
            return child;
        path = p.rest;
    }
}

bool update(QJsonValue& value, QStringView path, QJsonValue const& newValue) {
    const split_t p = split(path);
    const bool onArray = value.isArray();
    const int position = !onArray ? 0 : !p.head.isEmpty() ? toIndex(p.head) : p.index();

    QJsonValue child = selectedChild(value, p.head, position);

    if (p.rest.isEmpty()) {
        child = newValue;
    } else if (child.isArray()) {
        QJsonArray array = child.toArray();
        const int index = p.index();
        if (index < 0 || index >= array.size()) return false;  // an array never grows
        QJsonValue element = array.at(index);
        if (!update(element, p.rest, newValue)) return false;
        array.replace(index, element);
        child = array;
    } else if (child.isObject()) {
        if (!update(child, p.rest, newValue)) return false;
    } else {
        child = newValue;
    }

    if (onArray) {
        QJsonArray array = value.toArray();
        const bool inside = position >= 0 && position < array.size();
        if (child.isNull()) {
            log(QStringLiteral("Remove: ") + QString::number(position), 3, "updateJsonValue", __LINE__);
            if (inside) array.removeAt(position);
        } else {
            if (!inside) return false;
            array.replace(position, child);
        }
        value = array;
        return true;
    }

    if (value.isObject()) {
        QJsonObject object = value.toObject();
        if (newValue.isNull() && !object.contains(p.head)) {
            log(QStringLiteral("No: ") + p.head.toString(), 3, "updateJsonValue", __LINE__);
            return false;
        }
        if (child.isNull()) {
            log(QStringLiteral("Remove: ") + p.head.toString(), 3, "updateJsonValue", __LINE__);
            object.remove(p.head);
        } else if (!p.head.isEmpty()) {
            object.insert(p.head, child);
        } else {
            object = child.toObject();
        }
        value = object;
        return true;
    }

    value = newValue;
    return true;
}

// Waits until the deadline. With an event dispatcher the thread sleeps in
// it and wakes for each event of its own and for a timer set to the
// deadline; without one it only sleeps.
void waitFor(qint64 milliseconds) {
    if (milliseconds <= 0) return;
    const QDeadlineTimer deadline(milliseconds, Qt::PreciseTimer);

    if (!QThread::currentThread()->eventDispatcher()) {
        while (!deadline.hasExpired())
            // Chunks of at most INT_MAX ms: unsigned long has 32 bits on armhf.
            QThread::msleep(static_cast<unsigned long>(qBound<qint64>(1, deadline.remainingTime(), INT_MAX)));
        return;
    }

    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    while (!deadline.hasExpired()) {
        if (!wake.isActive()) {
            // A timer is rounded down to the millisecond: ask for one more so
            // that a wake-up does not come just before the deadline.
            const qint64 remaining = deadline.remainingTimeNSecs() / 1000000 + 1;
            wake.start(static_cast<int>(qMin<qint64>(remaining, INT_MAX)));
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

}  // namespace

// --- JSON path access --------------------------------------------------------

QJsonValue utility_t::getJsonValue(QJsonValue& value, QString const& path) { return read(value, path); }

QJsonValue utility_t::getJsonObjValue(QJsonObject const& object, QString const& path) {
    return read(QJsonValue(object), path);
}

bool utility_t::updateJsonValue(QJsonValue& value, QString const& path, QJsonValue const& newValue) {
    return update(value, path, newValue);
}

bool utility_t::updateJsonValue(QJsonDocument& document, QString const& path, QJsonValue const& newValue) {
    QJsonValue root = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    if (!update(root, path, newValue)) return false;
    document = root.isArray() ? QJsonDocument(root.toArray()) : QJsonDocument(root.toObject());
    return true;
}

// --- JSON files and text -------------------------------------------------------

QJsonObject utility_t::readFromFile(QString const& path) {
    try {
        // The static test: QFile's member exists() can report a file that a
        // concurrent writeToFile renames over as missing for a moment.
        if (!QFile::exists(path)) {
            log(QStringLiteral("File not exist ... ") + path, 2, "readFromFile", __LINE__);
            return QJsonObject();
        }
        // A file that cannot be opened reads as no bytes, which does not parse.
        QFile file(path);
        QByteArray bytes;
        // One byte past the bound is enough to refuse a larger file unread.
        if (file.open(QIODevice::ReadOnly)) bytes = file.read(kMaxJsonFileBytes + 1);
        const int nul = bytes.indexOf('\0');
        if (nul >= 0) bytes.truncate(nul);
        QJsonParseError error;
        error.error = QJsonParseError::IllegalValue;
        // Refused (too large, too deep) before the copies of the conversion.
        QJsonDocument document;
        if (bytes.size() <= kMaxJsonFileBytes && json_prescan_t::refusedAt(bytes) < 0)
            document = json_prescan_t::parse(QString::fromUtf8(bytes).toUtf8(), &error);
        if (error.error != QJsonParseError::NoError) {
            log(QStringLiteral("Error parsing file"), 2, "readFromFile", __LINE__);
            return QJsonObject();
        }
        file.close();
        return document.object();
    } catch (QException& e) {
        log(QStringLiteral("Handling exception: ") + QString::fromUtf8(e.what()), 1, "readFromFile", __LINE__);
    } catch (QString text) {
        log(QStringLiteral("Handling exception: ") + text, 1, "readFromFile", __LINE__);
    }
    return QJsonObject();
}

namespace {

// The folder holding path refuses new files while the file itself may be
// written: the one case where writeToFile writes in place.
bool onlyInPlaceWritable(QString const& path) {
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const QByteArray file = QFile::encodeName(path);
    struct stat st {};
    // errno must be read directly after the first access(), since a further call could overwrite
    // it. EACCES tells a refused folder from a missing one, and S_ISREG keeps out directories and
    // devices. access() checks with the real user id, not the effective one.
    return ::access(folder.constData(), W_OK) != 0 && errno == EACCES && ::stat(file.constData(), &st) == 0 &&
           S_ISREG(st.st_mode) && ::access(file.constData(), W_OK) == 0;
}

bool writeInPlace(QString const& path, QByteArray const& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        log(QStringLiteral("Cannot open file ") + path + QStringLiteral(": ") + file.errorString(), 2, "writeToFile",
            __LINE__);
        return false;
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        log(QStringLiteral("Cannot write file ") + path + QStringLiteral(": ") + file.errorString(), 2, "writeToFile",
            __LINE__);
        return false;
    }
    // The mode of the other path. Only the file's owner may set it: for
    // anyone else the file keeps its mode, and the document written counts.
    file.setPermissions(
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::ReadGroup);
    return true;
}

}  // namespace

bool utility_t::writeToFile(QString const& path, QJsonObject const& object) {
    try {
        const QByteArray bytes = QJsonDocument(object).toJson();
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            if (onlyInPlaceWritable(path)) return writeInPlace(path, bytes);
            log(QStringLiteral("Cannot open file ") + path + QStringLiteral(": ") + file.errorString(), 2,
                "writeToFile", __LINE__);
            return false;
        }
        if (file.write(bytes) != bytes.size()) {
            log(QStringLiteral("Cannot write file ") + path + QStringLiteral(": ") + file.errorString(), 2,
                "writeToFile", __LINE__);
            file.cancelWriting();
            return false;
        }
        // The mode is set on the temporary file, so the file appears under its
        // name with its final mode.
        if (!file.setPermissions(
                QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::ReadGroup)) {
            log(QStringLiteral("Cannot set mode of file ") + path + QStringLiteral(": ") + file.errorString(), 2,
                "writeToFile", __LINE__);
            file.cancelWriting();
            return false;
        }
        if (!file.commit()) {
            log(QStringLiteral("Cannot write file ") + path + QStringLiteral(": ") + file.errorString(), 2,
                "writeToFile", __LINE__);
            return false;
        }
        return true;
    } catch (QException& e) {
        log(QStringLiteral("Handling exception: ") + QString::fromUtf8(e.what()), 1, "writeToFile", __LINE__);
    } catch (QString text) {
        log(QStringLiteral("Handling exception: ") + text, 1, "writeToFile", __LINE__);
    }
    return false;
}

bool utility_t::fileExists(QString const& path) {
    const QFileInfo info(path);
    // A folder gives false. Symbolic links are followed, so a link whose target is gone gives
    // false too.
    return info.exists() && info.isFile();
}

void utility_t::printJsonObject(QJsonObject const& object) {
    log(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented)), 6, "printJsonObject", __LINE__);
}

QJsonObject utility_t::QStringToQJsonObject(QString const& text) {
    QJsonParseError error;
    const QJsonDocument document = json_prescan_t::parse(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        log(QStringLiteral("Error parsing file"), 2, "QStringToQJsonObject", __LINE__);
        return QJsonObject();
    }
    return document.object();
}

QString utility_t::QJsonObjectToQString(QJsonObject const& object) {
    return QJsonObjectToQString(object, QJsonDocument::Compact);
}

QString utility_t::QJsonObjectToQString(QJsonObject const& object, QJsonDocument::JsonFormat format) {
    return QString::fromUtf8(QJsonDocument(object).toJson(format));
}

// --- identifiers, hashes, waits ---------------------------------------------------

QString utility_t::generateInstallationId() {
    // toString() yields 38 characters, with two braces and four hyphens; the pattern drops these
    // six and leaves 32.
    return QUuid::createUuid().toString().remove(QRegExp(QStringLiteral("[^a-zA-Z\\d\\s]")));
}

QString utility_t::generateUUId() {
    return QUuid::createUuid()
        .toString()
        .replace(QRegExp(QStringLiteral("[}{]")), QString())
        .replace(QLatin1String("-"), QString());
}

QString utility_t::generateNumberUUId() {
    QString text = QUuid::createUuid().toString();
    static const char* const digits[] = {"10", "11", "12", "13", "14", "15"};
    for (int i = 0; i < 6; ++i) text.replace(QLatin1Char(char('a' + i)), QLatin1String(digits[i]));
    return text.replace(QRegExp(QStringLiteral("[}{]")), QString()).replace(QLatin1String("-"), QString());
}

QString utility_t::getHash(QString text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex());
}

QString utility_t::getHash(QJsonObject object) { return getHash(QJsonObjectToQString(object)); }

void utility_t::aSleep(int seconds) {
    log(QStringLiteral("Wait ") + QString::number(seconds) + QStringLiteral(" sec...."), 6, "aSleep", __LINE__);
    // Widened before the multiplication: 3000000 seconds are 3000000000 ms, more than a 32-bit int
    // holds.
    waitFor(qint64(seconds) * 1000);
}

void utility_t::amSleep(int milliseconds) {
    log(QStringLiteral("Wait ") + QString::number(milliseconds) + QStringLiteral(" millisec...."), 6, "amSleep",
        __LINE__);
    waitFor(milliseconds);
}

bool utility_t::HaveEventLoop(QThread* thread) {
    // thread must not be null, as it is dereferenced at once. A dispatcher can exist without
    // exec() running on the thread.
    if (thread->eventDispatcher()) {
        log(QStringLiteral("Have event loop"), 2, "HaveEventLoop", __LINE__);
        return true;
    }
    log(QStringLiteral("Not have event loop"), 2, "HaveEventLoop", __LINE__);
    return false;
}

}  // namespace utility
