/*
 * Turns an HTML file into a picture by running a browser as a child process and blocking until it
 * ends. find() yields an executable path for render(), which judges the run by the picture left on
 * disk, not by the exit status. Each failure writes its reason through error, so that pointer must
 * not be null.
 */
#include "chromium_renderer_t.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <unistd.h>

QString chromium_renderer_t::find(QString const& given) {
    if (!given.isEmpty()) {
        QFileInfo const info(given);
        if (info.isFile() && info.isExecutable()) return info.absoluteFilePath();
        // Not an executable file by itself, so it is taken as a command name and looked up on
        // PATH; empty when that fails too.
        return QStandardPaths::findExecutable(given);
    }
    for (QString const& name : {QStringLiteral("chromium"), QStringLiteral("chromium-browser")}) {
        QString const path = QStandardPaths::findExecutable(name);
        if (!path.isEmpty()) return path;
    }
    return QString();
}

bool chromium_renderer_t::render(QString const& chromium, QString const& htmlFile, QString const& pngFile,
                                 QString* error) {
    QTemporaryDir profile;
    if (!profile.isValid()) {
        *error = QStringLiteral("cannot make a temporary profile folder");
        return false;
    }
    QString const target = QFileInfo(pngFile).absoluteFilePath();
    // An older picture must go first, or the check at the end would take it for the result of this
    // run.
    QFile::remove(target);
    QStringList args = {QStringLiteral("--headless"),
                        QStringLiteral("--disable-gpu"),
                        QStringLiteral("--disable-quic"),
                        QStringLiteral("--no-first-run"),
                        QStringLiteral("--disable-background-networking"),
                        QStringLiteral("--disable-component-update"),
                        QStringLiteral("--disable-sync"),
                        QStringLiteral("--hide-scrollbars"),
                        QStringLiteral("--window-size=800,900"),
                        QStringLiteral("--user-data-dir=") + profile.path(),
                        QStringLiteral("--screenshot=") + target};
    if (::geteuid() == 0) args << QStringLiteral("--no-sandbox");
    args << QUrl::fromLocalFile(QFileInfo(htmlFile).absoluteFilePath()).toString();

    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(chromium, args);
    if (!process.waitForStarted(20000)) {
        *error = QStringLiteral("cannot start %1: %2").arg(chromium, process.errorString());
        return false;
    }
    if (!process.waitForFinished(120000)) {
        process.kill();
        // Waits for the killed process to be gone before profile is destroyed, since that removes
        // the folder the browser was using.
        process.waitForFinished(5000);
        *error = QStringLiteral("%1 did not finish within 120 s").arg(chromium);
        return false;
    }
    QFileInfo const out(target);
    if (!out.exists() || out.size() == 0) {
        // Only the last 2000 characters of the error output are kept, so the reason stays short.
        QString const said = QString::fromLocal8Bit(process.readAllStandardError()).trimmed().right(2000);
        *error = QStringLiteral("%1 wrote no picture (exit status %2)%3")
                     .arg(chromium)
                     .arg(process.exitCode())
                     .arg(said.isEmpty() ? QString() : QStringLiteral(": ") + said);
        return false;
    }
    return true;
}
