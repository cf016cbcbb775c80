#pragma once
// Runs the built smtp-notify in a scratch home: XDG_DATA_HOME and HOME point
// into a temporary folder, so the default database is the fixture's own.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

struct tool_result_t {
    // Stays -1 when the tool crashes or does not finish, so it matches none of the expected exit
    // codes.
    int status = -1;
    QString out;
    QString err;
};

inline void PrintTo(tool_result_t const& r, std::ostream* os) {
    *os << "status " << r.status << ", stdout \"" << r.out.toStdString() << "\", stderr \"" << r.err.toStdString()
        << "\"";
}

class tool_fixture_t : public ::testing::Test {
protected:
    // Created anew for each test and deleted with the fixture.
    QTemporaryDir home;

    QString dataHome() const { return home.filePath(QStringLiteral("xdg")); }
    QString defaultDatabase() const { return dataHome() + QStringLiteral("/libsmtp/notify.db"); }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome());
        env.insert(QStringLiteral("HOME"), home.path());
        // Values inherited from the developer's shell would otherwise supply a password or a CA
        // that the test did not give.
        env.remove(QStringLiteral("SMTP_NOTIFY_PASSWORD"));
        env.remove(QStringLiteral("LIBSMTP_CA_FILE"));
        return env;
    }

    // Starts the tool without waiting (for serve).
    void start(QProcess& process, QStringList const& args, QProcessEnvironment const& env) const {
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(SMTP_NOTIFY_BINARY), args);
        process.waitForStarted(10000);
    }

    tool_result_t run(
        QStringList const& args, QByteArray const& input = {}, QProcessEnvironment const* env = nullptr) const {
        QProcess p;
        start(p, args, env ? *env : environment());
        p.write(input);
        return finish(p);
    }

    // Closes the input of a started tool and waits for its result (killed
    // after two minutes).
    static tool_result_t finish(QProcess& p) {
        p.closeWriteChannel();
        tool_result_t r;
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished(5000);
            r.err = QStringLiteral("smtp-notify did not finish");
            return r;
        }
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    // Stores the settings of a loopback server on port with this password
    // (through the environment, as a host would).
    void storeLogin(int port, QString const& password) const {
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("SMTP_NOTIFY_PASSWORD"), password);
        ASSERT_EQ(run({"settings", "set", "--server", "127.0.0.1", "--port", QString::number(port), "--user",
                          "panel@example.org", "--connection", "TCP", "--auth", "PLAIN"},
                      {}, &env)
                      .status,
            0);
    }

    // Runs a command that must succeed.
    QString ok(QStringList const& args, QByteArray const& input = {}) const {
        // Uses EXPECT, since ASSERT cannot be used in a function that returns a value; the test
        // goes on after a failure.
        tool_result_t const r = run(args, input);
        EXPECT_EQ(r.status, 0) << args.join(' ').toStdString() << ": " << r.err.toStdString();
        return r.out;
    }

    void storeServer(int port, QString const& connection = QStringLiteral("TCP"),
        QString const& auth = QStringLiteral("NONE")) const {
        ok({"settings", "set", "--server", "127.0.0.1", "--port", QString::number(port), "--user", "panel@example.org",
            "--connection", connection, "--auth", auth});
    }

    // settings show up to the CA source (the lines after it name files).
    QString storedSettings() const { return ok({"settings", "show"}).section(QStringLiteral("\nca: "), 0, 0) + '\n'; }

    // Everything the tool shows of the database, to prove nothing changed.
    QString snapshot() const {
        QString s;
        for (QStringList const& c : {QStringList{"settings", "show"}, QStringList{"recipients", "list"},
                 QStringList{"brand", "show"}, QStringList{"devices", "list"}, QStringList{"installation", "show"}})
            s += run(c).out;
        return s;
    }
};
