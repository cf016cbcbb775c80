#pragma once
// The server's process-wide options: build facts and platform passed at
// creation, facts probed from the Android system properties, settings with
// defaults, and the folders, identifiers and URLs that
// http_read_config_server_t fills from the configuration document.
//
// Concurrency: no lock. Create the object, change settings and run the
// probes during start-up on one thread, before other threads read it;
// afterwards the object is only read. createInstance() destroys the previous
// object: pointers taken from getInstance() before it must not be used.
// Before the first createInstance() getInstance() is null and no other
// operation may be called.

#include "libsmtp_export.h"
#include "type_brand_t.h"
#include "type_configuration_mode_t.h"

#include <QString>
#include <QStringList>

namespace utility {

class http_read_config_server_t;

class LIBSMTP_EXPORT tavrin_option_t {
public:
    // Replaces any existing instance by a fresh one holding the five
    // arguments, probes manufacturer and brand (not the language) and puts
    // the defaults in place. On "android_embedded" this may block up to
    // about 4 s (two probes of at most 2000 ms each).
    static tavrin_option_t* createInstance(QString const& platform, QString const& version, QString const& buildBranch,
        QString const& buildCommit, QString const& buildTime);
    static tavrin_option_t* getInstance();

    // Puts bus monitor level, Avahi option, log levels, size, rotation, log
    // file name, save delays, date-time interval and configuration mode back
    // to their defaults, undoing the setters.
    static void setDefaultOption();

    // Probes run, on "android_embedded" only, the program getprop found on
    // PATH with one argument (no shell), wait at most 2000 ms and use
    // whatever it wrote to standard output by then, with white space
    // simplified. A failing or slow getprop is not reported. Elsewhere they
    // set "unknown" (the brand getType("unknown")) and log a level 3 line.
    static QString read_manufacture();
    static database::definition::type_brand_t read_brand();
    // "it-IT" gives "it_IT", "en-US" gives "en_EN" (only the part before the
    // first "-" is used); an empty property gives "unknown".
    static QString read_language();

    // Writes the 26-line banner of the current values to the log.
    static void print();

    void set_log_rotate(unsigned int value);
    void set_log_size(unsigned int value);
    void set_log_level_file(unsigned int value);
    void set_log_level_std(unsigned int value);
    void set_level_bus_monitor(int value);
    void set_avahi_browse_option(bool value);

    static QString Platform();
    static QString Manufacturer();
    static QString Language();
    static QString ProductName();
    static QString CloudUrl();
    static QString Version();
    static QString BuildBranch();
    static QString BuildCommit();
    static QString BuildTime();
    static database::definition::type_brand_t Brand();
    static QString PluginFolder();
    static QString ClientFolder();
    static QStringList CaCertsFile();  // all CA certificate files
    static QString InstallationId();
    static QString Serial();
    static QString SerialMaster();
    static int LevelBusMonitor();
    static bool Avahi_browse_option();
    static unsigned int LogLevelStd();
    static unsigned int LogLevelFile();
    static unsigned int LogSize();  // megabytes
    static unsigned int LogRotate();
    static QString LogFileName();
    static QString LogsFolder();
    static int DelayToSave();  // milliseconds
    static int DelayIterationToForceSave();
    static int UpdateDateTimeToDatabase();  // seconds
    static type_configuration_mode_t ConfigurationMode();

    tavrin_option_t(tavrin_option_t const&) = delete;
    tavrin_option_t& operator=(tavrin_option_t const&) = delete;

private:
    // The configuration-server client writes the configuration-dependent
    // members directly; there are no setters for them.
    friend class http_read_config_server_t;

    tavrin_option_t();
    ~tavrin_option_t();

    static tavrin_option_t* instance;

    QString platform;
    QString manufacturer;
    QString language;
    QString productName;
    QString cloudUrl;
    QString version;
    QString buildBranch;
    QString buildCommit;
    QString buildTime;
    database::definition::type_brand_t brand;
    QString pluginFolder;
    QString clientFolder;
    QStringList caCertsFile;
    QString installationId;
    QString serial;
    QString serialMaster;
    int levelBusMonitor = 0;
    bool avahiBrowseOption = false;
    unsigned int logLevelStd = 0;
    unsigned int logLevelFile = 0;
    unsigned int logSize = 0;
    unsigned int logRotate = 0;
    QString logFileName;
    QString logsFolder;
    int delayToSave = 0;
    int delayIterationToForceSave = 0;
    int updateDateTimeToDatabase = 0;
    type_configuration_mode_t configurationMode;
};

}  // namespace utility
