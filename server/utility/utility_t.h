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
    // (Path syntax and semantics are documented in utility_t.cpp's header
    // comment block below, kept next to this declaration.)
    static QJsonValue getJsonValue(QJsonValue& value, QString const& path);
    static QJsonValue getJsonObjValue(QJsonObject const& object, QString const& path);
    static bool updateJsonValue(QJsonValue& value, QString const& path, QJsonValue const& newValue);
    static bool updateJsonValue(QJsonDocument& document, QString const& path, QJsonValue const& newValue);

    // --- JSON files and text ----------------------------------------------
    static QJsonObject readFromFile(QString const& path);
    static bool writeToFile(QString const& path, QJsonObject const& object);
    static bool fileExists(QString const& path);
    static void printJsonObject(QJsonObject const& object);
    static QJsonObject QStringToQJsonObject(QString const& text);
    static QString QJsonObjectToQString(QJsonObject const& object);
    static QString QJsonObjectToQString(QJsonObject const& object, QJsonDocument::JsonFormat format);

    // --- identifiers, hashes, waits ----------------------------------------
    static QString generateInstallationId();
    static QString generateUUId();
    static QString generateNumberUUId();
    static QString getHash(QString text);
    static QString getHash(QJsonObject object);
    static void aSleep(int seconds);
    static void amSleep(int milliseconds);
    static bool HaveEventLoop(QThread* thread);
};

} // namespace utility
