#pragma once
// The server's stateless helpers: JSON path access, JSON files and text,
// identifiers, hashes and waits. Every function is static, keeps no state
// and may be called from any thread; none throws.

#include "libsmtp_export.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

class QThread;

namespace utility {

class LIBSMTP_EXPORT utility_t {
public:
    utility_t() = delete;

    // --- JSON path access -------------------------------------------------
    // Path: member names separated by "/", each optionally followed by an
    // array index in "[" and "]": "a/b", "list[2]/name". There is no escape;
    // names match exactly. Each level splits the path at its first "/", "["
    // and "]" only: the head is the name before the first "/" (or before a
    // "[" that comes first), the rest is what follows that "/" (or the "]",
    // less one leading "/"), and the index is the text from the first "["
    // to the first "]" read by QString::toInt (0 when it is not a number).
    // On an object level the head names a member; on an array level the head
    // is the position ("2/name" on an array takes element 2). The bracket
    // index is applied to the member only when a non-empty rest follows:
    // "list[2]" addresses the whole member "list".
    //
    // Reading never changes its input and logs nothing.
    //  - Missing member: Null. Position outside an array: Undefined on the
    //    level where the array is the value itself ("5" on [10, 11]), Null
    //    when the path runs on below it ("list[9]/name").
    //  - The path runs on below a string, number, boolean or Null: that value
    //    is returned and the rest of the path is ignored.
    //  - Malformed paths are not an error, they split by the rule above: a
    //    "[" without "]" leaves no rest ("a[1" and "a[1/v" are the member
    //    "a"); a "]" before the first "[" belongs to the head and the rest
    //    begins after it ("a]b[1" is "a]b", then "b[1"); a non-number index
    //    counts as 0, a negative one selects nothing; a trailing "/" changes
    //    nothing; on an object the empty path and "/a" both address the
    //    member with the empty name, on an array element 0.
    //  - On an array of arrays a rest goes to the inner array's element at
    //    the bracket index ("1[0]/v"), never to a position named by the rest.
    //
    // Updating stores newValue at the path, or removes what the path
    // addresses when newValue is Null (logging "Remove: " + name or
    // position at level 3). It never creates a missing parent: when a parent
    // is missing or is not an object or array, newValue replaces it and the
    // rest of the path is dropped ("a/b/c" on {} gives {a: newValue}; Null
    // on {a: 5} at "a/b" removes a).
    // An array never grows. The update returns false and leaves its input
    // exactly as it was when
    //  - it removes a member that does not exist, on any level (logging
    //    "No: " + name at level 3);
    //  - it would store a non-Null value at a position outside an array
    //    (negative or not below the size), on any level; removing at such a
    //    position changes nothing and returns true.
    // On an array level the element read and the element written are one and
    // the same: the one the head names when the head is not empty ("2/name"
    // and "2/" touch element 2, as the reading does), the one of the bracket
    // index when the head is empty ("[1]" on [1, 2, 3] with 9 gives
    // [1, 9, 3]); "Remove: " logs that position.
    // The document overload updates the document's array, or its object (an
    // empty one for a null document), and replaces the document only on
    // success. Not synchronised: callers that share a value serialise access.
    static QJsonValue getJsonValue(QJsonValue& value, QString const& path);
    static QJsonValue getJsonObjValue(QJsonObject const& object, QString const& path);
    static bool updateJsonValue(QJsonValue& value, QString const& path, QJsonValue const& newValue);
    static bool updateJsonValue(QJsonDocument& document, QString const& path, QJsonValue const& newValue);

    // --- JSON files and text ----------------------------------------------
    // Files hold one JSON object in UTF-8; a read stops at the first NUL byte.
    // readFromFile returns an empty object (and logs at level 2) for a missing
    // file, an unreadable one or invalid JSON; a document that holds an array
    // reads as an empty object without a log line. Text that json_prescan_t
    // refuses (a key repeated with an array or object value, nesting deeper
    // than 64) is invalid JSON here, for QStringToQJsonObject too; so is a
    // file larger than kMaxJsonFileBytes (refused without reading it all).
    // writeToFile writes indented JSON to a temporary file in the same folder
    // and renames it over the path, mode 0640: a concurrent reader sees the old
    // or the new document, never part of one. It returns false, logs at level
    // 2 with the path and leaves the old file as it was when the file cannot
    // be created (a missing folder creates nothing), written in full or given
    // its mode.
    // Only when the folder refuses the temporary file (no write permission)
    // while the file exists and may be written, it writes the file in place
    // instead and then sets the mode 0640 (when this user owns the file;
    // else it keeps its mode); a reader (or a crash) meanwhile may see part
    // of the document.
    static constexpr qint64 kMaxJsonFileBytes = 16LL * 1024 * 1024;
    static QJsonObject readFromFile(QString const& path);
    static bool writeToFile(QString const& path, QJsonObject const& object);
    static bool fileExists(QString const& path);
    static void printJsonObject(QJsonObject const& object);
    static QJsonObject QStringToQJsonObject(QString const& text);
    static QString QJsonObjectToQString(QJsonObject const& object);
    static QString QJsonObjectToQString(QJsonObject const& object, QJsonDocument::JsonFormat format);

    // --- identifiers, hashes, waits ----------------------------------------
    // Identifiers are random (UUID version 4): 32 lower-case hexadecimal
    // digits, or 32 to 64 decimal digits for generateNumberUUId (a to f become
    // 10 to 15; not one-to-one). getHash is the SHA-1 of the UTF-8 text in
    // lower-case hexadecimal; of an object, of its compact JSON text, which
    // does not depend on the order of insertion.
    // aSleep and amSleep log their line at level 6 and return when the full
    // duration has passed on a monotonic clock, at once for zero or less.
    // Meanwhile the calling thread sleeps in its event dispatcher and delivers
    // its own events (queued signals, timers): a caller's slots may run before
    // the wait returns. A thread without a dispatcher only sleeps.
    // HaveEventLoop tells whether the thread has an event dispatcher and logs
    // one level-2 line either way.
    static QString generateInstallationId();
    static QString generateUUId();
    static QString generateNumberUUId();
    static QString getHash(QString text);
    static QString getHash(QJsonObject object);
    static void aSleep(int seconds);
    static void amSleep(int milliseconds);
    static bool HaveEventLoop(QThread* thread);
};

}  // namespace utility
