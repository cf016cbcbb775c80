/*
 * Turns an HTML page into a PNG by running a Chromium executable twice, one run after the other.
 * The first run loads a temporary copy of the page that reports its own height; the second
 * photographs the original page in a window of that height. Both runs share one temporary profile
 * folder, which also holds the copy and goes away when rendering returns. A run hands back
 * standard output as its result, while standard error goes to the trace log. Failures come back as
 * false with a reason in the error string.
 */
#include "chromium_renderer_t.h"

#include "classlogs.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <unistd.h>

// A given name is final: when it is neither an executable file nor found on PATH, the result is
// empty and the default names are not tried.
QString chromium_renderer_t::find(QString const& given) {
    if (!given.isEmpty()) {
        QFileInfo const info(given);
        // The file test matters because a folder can carry the execute bit too. The path is made
        // absolute, so it still holds if the working directory changes.
        if (info.isFile() && info.isExecutable()) return info.absoluteFilePath();
        return QStandardPaths::findExecutable(given);
    }
    for (QString const& name : {QStringLiteral("chromium"), QStringLiteral("chromium-browser")}) {
        QString const path = QStandardPaths::findExecutable(name);
        if (!path.isEmpty()) return path;
    }
    return QString();
}

namespace {

// Chromium's own output (D-Bus, GPU and font notices), for level 6.
void logNoise(QByteArray const& said) {
    for (QByteArray const& line : said.split('\n'))
        if (!line.trimmed().isEmpty())
            utility::logs::classlogs::getInstance()->log_asynch(
                QString::fromLocal8Bit(line), utility::logs::Trace, QStringLiteral("chromium"), __FILE__, __LINE__);
}

// One headless run; its standard output, or false with a reason.
bool runChromium(QString const& chromium, QTemporaryDir const& profile, QStringList const& extra, QString const& url,
    QByteArray* output, QString* error) {
    QStringList args = {QStringLiteral("--headless"), QStringLiteral("--disable-gpu"), QStringLiteral("--disable-quic"),
        QStringLiteral("--no-first-run"), QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
        QStringLiteral("--hide-scrollbars"), QStringLiteral("--user-data-dir=") + profile.path()};
    if (::geteuid() == 0) args << QStringLiteral("--no-sandbox");
    args << extra << url;
    QProcess process;
    // Separate channels keep log noise out of standard output, which the height is read from.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(chromium, args);
    if (!process.waitForStarted(20000)) {
        *error = QStringLiteral("cannot start %1: %2").arg(chromium, process.errorString());
        return false;
    }
    if (!process.waitForFinished(120000)) {
        // The second wait lets the killed process end before the QProcess and the profile folder
        // are destroyed.
        process.kill();
        process.waitForFinished(5000);
        *error = QStringLiteral("%1 did not finish within 120 s").arg(chromium);
        return false;
    }
    // Logged before the exit status is judged, so the output of a failed run can be read too.
    logNoise(process.readAllStandardError());
    *output = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("%1 failed (exit status %2; --log-level 6 shows its output)")
                     .arg(chromium)
                     .arg(process.exitCode());
        return false;
    }
    return true;
}

}  // namespace

bool chromium_renderer_t::render(
    QString const& chromium, QString const& htmlFile, QString const& pngFile, int width, QString* error) {
    QTemporaryDir profile;
    if (!profile.isValid()) {
        *error = QStringLiteral("cannot make a temporary profile folder");
        return false;
    }
    // The content's height: a copy of the page that writes it into its DOM
    // once loaded, laid out in a window of the width and one pixel high.
    QFile source(htmlFile);
    if (!source.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(htmlFile);
        return false;
    }
    QString const probe = profile.filePath(QStringLiteral("measure.html"));
    QFile measure(probe);
    if (!measure.open(QIODevice::WriteOnly) || measure.write(source.readAll()) < 0 ||
        measure.write("<script>window.addEventListener('load',function(){var e=document.createElement('i');"
                      "e.textContent='libsmtp-height:'+Math.ceil(document.documentElement.getBoundingClientRect()"
                      ".height);document.documentElement.appendChild(e);});</script>") < 0) {
        *error = QStringLiteral("cannot write %1").arg(probe);
        return false;
    }
    // Closing flushes the buffered page to disk; Chromium could otherwise load a truncated copy
    // without the script.
    measure.close();
    QByteArray dom;
    if (!runChromium(chromium, profile, {QStringLiteral("--window-size=%1,1").arg(width), QStringLiteral("--dump-dom")},
            QUrl::fromLocalFile(probe).toString(), &dom, error))
        return false;
    // The dumped DOM also contains the script's own text, where a quote follows the colon.
    // Requiring digits skips that and finds only the element the script added.
    QRegularExpressionMatch const m =
        QRegularExpression(QStringLiteral("libsmtp-height:(\\d+)")).match(QString::fromUtf8(dom));
    // A measured 0 becomes 1 and 35000 becomes 20000; without a measurement the window is 900
    // pixels high.
    int const height = m.hasMatch() ? qBound(1, m.captured(1).toInt(), 20000) : 900;

    QString const target = QFileInfo(pngFile).absoluteFilePath();
    // An old picture must go first, or the check after the run would take it for a new one.
    QFile::remove(target);
    QByteArray ignored;
    QString failure;
    bool const ran = runChromium(chromium, profile,
        {QStringLiteral("--window-size=%1,%2").arg(width).arg(height), QStringLiteral("--screenshot=") + target},
        QUrl::fromLocalFile(QFileInfo(htmlFile).absoluteFilePath()).toString(), &ignored, &failure);
    // The picture decides, not the exit status: a run that failed after writing a non-empty file
    // still counts, and its failure text is used only when there is no picture.
    QFileInfo const out(target);
    if (!out.exists() || out.size() == 0) {
        *error = !ran ? failure : QStringLiteral("%1 wrote no picture (--log-level 6 shows its output)").arg(chromium);
        return false;
    }
    return true;
}
