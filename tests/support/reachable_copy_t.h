#pragma once
// For tests that run a program or a script as another user (nobody): the
// build tree may lie below a folder only its owner may enter (a clone in a
// 0700 home), where that user cannot reach it. reachable_copy_t then puts a
// copy, with the shared libraries the program loads from such places, in a
// temporary folder of mode 0755, and names the LD_LIBRARY_PATH to run it
// with. Where everything is reachable it copies nothing. Header-only.

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/stat.h>

class reachable_copy_t {
public:
    // Whether every folder above path lets others through and the file
    // lets them read (and, for a program, run) it.
    static bool reachable(QString const& path) {
        QString p = QFileInfo(path).absoluteFilePath();
        struct stat st {};
        if (::stat(QFile::encodeName(p).constData(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return false;
        for (QString dir = QFileInfo(p).path();; dir = QFileInfo(dir).path()) {
            if (::stat(QFile::encodeName(dir).constData(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
            if (dir == QLatin1String("/")) return true;
        }
    }

    reachable_copy_t() { QFile::setPermissions(dir_.path(), kOpen); }

    // The path another user can run program by (itself, or a copy with the
    // libraries it needs beside it); empty with why() when it cannot be made.
    QString program(QString const& path) {
        if (reachable(path) && librariesReachable(path)) return path;
        QString const copy = dir_.filePath(QFileInfo(path).fileName());
        if (!copyOpen(path, copy)) return QString();
        QProcess ldd;
        ldd.start(QStringLiteral("ldd"), {path});
        if (!ldd.waitForFinished(30000) || ldd.exitCode() != 0) {
            why_ = QStringLiteral("ldd %1 failed").arg(path);
            return QString();
        }
        for (QString const& lib : libraries(QString::fromLocal8Bit(ldd.readAllStandardOutput())))
            if (!reachable(lib) && !copyOpen(lib, dir_.filePath(QFileInfo(lib).fileName()))) return QString();
        libraryPath_ = dir_.path();
        return copy;
    }

    // A file (a script) another user can read: itself, or a copy.
    QString file(QString const& path) {
        if (reachable(path)) return path;
        QString const copy = dir_.filePath(QFileInfo(path).fileName());
        return copyOpen(path, copy) ? copy : QString();
    }

    // For the environment of what runs the copies (empty: nothing to add).
    QString libraryPath() const { return libraryPath_; }
    void addTo(QProcessEnvironment* env) const {
        if (!libraryPath_.isEmpty()) env->insert(QStringLiteral("LD_LIBRARY_PATH"), libraryPath_);
    }
    QString why() const { return why_; }

private:
    static constexpr QFileDevice::Permissions kOpen =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
        QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;

    static QStringList libraries(QString const& lddOutput) {
        QStringList out;
        QRegularExpression const line(QStringLiteral("=>\\s+(/\\S+)"));
        for (QString const& l : lddOutput.split('\n')) {
            QRegularExpressionMatch const m = line.match(l);
            if (m.hasMatch()) out << m.captured(1);
        }
        return out;
    }

    bool librariesReachable(QString const& path) {
        QProcess ldd;
        ldd.start(QStringLiteral("ldd"), {path});
        if (!ldd.waitForFinished(30000)) return false;
        for (QString const& lib : libraries(QString::fromLocal8Bit(ldd.readAllStandardOutput())))
            if (!reachable(lib)) return false;
        return true;
    }

    bool copyOpen(QString const& from, QString const& to) {
        QFile::remove(to);
        if (!QFile::copy(from, to) || !QFile::setPermissions(to, kOpen)) {
            why_ = QStringLiteral("cannot copy %1 to %2").arg(from, to);
            return false;
        }
        return true;
    }

    QTemporaryDir dir_;
    QString libraryPath_;
    QString why_;
};
