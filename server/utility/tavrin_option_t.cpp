#include "tavrin_option_t.h"

#include "classlogs.h"
#include "type_path_cnf_server_t.h"

#include <QProcess>

namespace utility {

namespace {

// Compared with ==, so the match is exact and case-sensitive; other spellings take the "unknown"
// branches of the probes.
const QString androidPlatform = QStringLiteral("android_embedded");
// Bounds two waits in getprop(): the one for normal completion and the one after a kill.
constexpr int probeWaitMs = 2000;

// The line number is a parameter because __LINE__ written in here would name this helper; __FILE__
// can stay inside since the callers are in the same file.
void log(QString const& message, int level, QString const& function, unsigned line) {
    logs::classlogs::getInstance()->log_asynch(message, logs::LogLevel(level), function, __FILE__, line);
}

// Runs getprop with the property as its only argument and returns what it
// wrote to standard output within the wait, simplified. A getprop that is
// missing, fails or hangs gives what it wrote by then (often nothing).
QString getprop(QString const& property) {
    QProcess process;
    process.start(QStringLiteral("getprop"), QStringList{property}, QIODevice::ReadWrite);
    // The result is ignored on purpose: a timeout and a failed start both fall through to reading
    // whatever output exists, which may be nothing.
    process.waitForFinished(probeWaitMs);
    // Read before the kill below, so text from a process that is still hanging is kept; anything
    // it writes afterwards is dropped.
    QByteArray output = process.readAllStandardOutput();
    // A program that could not be started is already in the NotRunning state, so only one that
    // outlived the wait is killed. The second wait lets the killed child be reaped before the
    // QProcess object is destroyed.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(probeWaitMs);
    }
    // Removes the line end after the value and collapses inner white space: "  foo   bar\n"
    // becomes "foo bar".
    return QString::fromUtf8(output).simplified();
}

}  // namespace

tavrin_option_t* tavrin_option_t::instance = nullptr;

tavrin_option_t::tavrin_option_t() = default;
tavrin_option_t::~tavrin_option_t() = default;

tavrin_option_t* tavrin_option_t::createInstance(QString const& platform, QString const& version,
    QString const& buildBranch, QString const& buildCommit, QString const& buildTime) {
    delete instance;
    instance = nullptr;
    instance = new tavrin_option_t();
    instance->platform = platform;
    instance->version = version;
    instance->buildBranch = buildBranch;
    instance->buildCommit = buildCommit;
    instance->buildTime = buildTime;
    read_manufacture();
    read_brand();
    setDefaultOption();
    return instance;
}

tavrin_option_t* tavrin_option_t::getInstance() { return instance; }

// Touches neither the build facts, the probed values nor the members filled from the configuration
// document, so a later call undoes the setters without losing those.
void tavrin_option_t::setDefaultOption() {
    instance->levelBusMonitor = 0;
    instance->avahiBrowseOption = false;
    instance->logLevelStd = 4;
    instance->logLevelFile = 5;
    instance->logSize = 25;
    instance->logRotate = 5;
    instance->logFileName = QStringLiteral("server-tavrin");
    instance->delayToSave = 500;
    instance->delayIterationToForceSave = 5;
    instance->updateDateTimeToDatabase = 600;
    // Copies the predefined mode over the default-constructed one, which is a different value from
    // http.
    instance->configurationMode = type_configuration_mode_t::http;
}

// Runs the probe again on each call and overwrites the stored value. On Android an empty answer is
// stored as an empty string; the text "unknown" comes only from the other branch.
QString tavrin_option_t::read_manufacture() {
    if (instance->platform == androidPlatform) {
        instance->manufacturer = getprop(QStringLiteral("ro.product.manufacturer"));
    } else {
        instance->manufacturer = QStringLiteral("unknown");
        log(QStringLiteral("Unknown manufacturer ... "), 3, QStringLiteral("read_manufacture"), __LINE__);
    }
    return Manufacturer();
}

// Both branches go through getType(), so the mapping from text to brand, including the one for
// "unknown", is decided there and not here. On Android an empty probe result is passed on as it
// is.
database::definition::type_brand_t tavrin_option_t::read_brand() {
    using database::definition::type_brand_t;
    if (instance->platform == androidPlatform) {
        instance->brand = type_brand_t::getType(getprop(QStringLiteral("ro.product.brand")));
    } else {
        instance->brand = type_brand_t::getType(QStringLiteral("unknown"));
        log(QStringLiteral("Unknown brand apply Palux ... "), 3, QStringLiteral("read_brand"), __LINE__);
    }
    return Brand();
}

// Not called by createInstance(), so Language() stays empty until someone runs this probe.
QString tavrin_option_t::read_language() {
    if (instance->platform == androidPlatform) {
        QString const locale = getprop(QStringLiteral("persist.sys.locale")).trimmed();
        if (locale.isEmpty()) {
            instance->language = QStringLiteral("unknown");
        } else {
            // With KeepEmptyParts the split yields at least one element, so first() has something
            // to return. "de-CH" gives the part "de" and then "de_DE"; "fr", having no dash, is
            // kept whole and gives "fr_FR". The region in the property never reaches the result.
            QString const part = locale.split(QLatin1Char('-'), Qt::KeepEmptyParts, Qt::CaseSensitive).first();
            instance->language = part + QLatin1Char('_') + part.toUpper();
        }
    } else {
        instance->language = QStringLiteral("unknown");
        log(QStringLiteral("Unknown language ... "), 3, QStringLiteral("read_language"), __LINE__);
    }
    return Language();
}

void tavrin_option_t::print() {
    tavrin_option_t const& o = *instance;
    QString const fn = QStringLiteral("print");
    log(QStringLiteral("::----------------------------------------------------------------------------::"), 4, fn,
        __LINE__);
    log(QStringLiteral("Server version: ") + o.version, 4, fn, __LINE__);
    log(QStringLiteral("Build branch: ") + o.buildBranch, 4, fn, __LINE__);
    log(QStringLiteral("Build commit: ") + o.buildCommit, 4, fn, __LINE__);
    log(QStringLiteral("Build time: ") + o.buildTime, 4, fn, __LINE__);
    log(QStringLiteral("Browse avahi: ") + (o.avahiBrowseOption ? QStringLiteral("true") : QStringLiteral("false")), 4,
        fn, __LINE__);
    log(QStringLiteral("Serial device: ") + o.serial, 4, fn, __LINE__);
    log(QStringLiteral("Brand: ") + o.brand.ToString(), 4, fn, __LINE__);
    log(QStringLiteral("Product name: ") + o.productName, 4, fn, __LINE__);
    log(QStringLiteral("Is master: ") + (o.serialMaster == o.serial ? QStringLiteral("yes") : QStringLiteral("no")), 4,
        fn, __LINE__);
    log(QStringLiteral("Master serial: ") + o.serialMaster, 4, fn, __LINE__);
    log(QStringLiteral("Url config server: ") + cnfserver::base, 4, fn, __LINE__);
    log(QStringLiteral("Installation id: ") + o.installationId, 4, fn, __LINE__);
    log(QStringLiteral("Folder Log: ") + o.logsFolder, 4, fn, __LINE__);
    log(QStringLiteral("Folder plugin: ") + o.pluginFolder, 4, fn, __LINE__);
    log(QStringLiteral("Folder client: ") + o.clientFolder, 4, fn, __LINE__);
    log(QStringLiteral("File certs: ") + o.caCertsFile.join(QStringLiteral(" - ")), 4, fn, __LINE__);
    log(QStringLiteral("Bus monitor: ") + QString::number(o.levelBusMonitor), 4, fn, __LINE__);
    log(QStringLiteral("Starting server with log level stdout: ") + QString::number(o.logLevelStd), 4, fn, __LINE__);
    log(QStringLiteral("Starting server with log level file: ") + QString::number(o.logLevelFile), 4, fn, __LINE__);
    log(QStringLiteral("Starting server with log size: ") + QString::number(o.logSize) + QStringLiteral(" MB"), 4, fn,
        __LINE__);
    log(QStringLiteral("Starting server with log rotation: ") + QString::number(o.logRotate), 4, fn, __LINE__);
    log(QStringLiteral("Dalay to save: ") + QString::number(o.delayToSave) + QStringLiteral(" msec."), 6, fn, __LINE__);
    log(QStringLiteral("Iteration force save: ") + QString::number(o.delayIterationToForceSave), 6, fn, __LINE__);
    log(QStringLiteral("Update datetime to realtime db: ") + QString::number(o.updateDateTimeToDatabase) +
            QStringLiteral(" sec."),
        6, fn, __LINE__);
    log(QStringLiteral("----------------------------------------------------------------------------"), 4, fn,
        __LINE__);
}

// The setters store the value as given, with no range check and no notification: code that has
// already copied a setting does not see the change.
void tavrin_option_t::set_log_rotate(unsigned int value) { logRotate = value; }
void tavrin_option_t::set_log_size(unsigned int value) { logSize = value; }
void tavrin_option_t::set_log_level_file(unsigned int value) { logLevelFile = value; }
void tavrin_option_t::set_log_level_std(unsigned int value) { logLevelStd = value; }
void tavrin_option_t::set_level_bus_monitor(int value) { levelBusMonitor = value; }
void tavrin_option_t::set_avahi_browse_option(bool value) { avahiBrowseOption = value; }

// The accessors dereference the instance pointer without a check, so createInstance() must come
// first. They return by value, so a result obtained earlier stays usable after the instance is
// replaced.
QString tavrin_option_t::Platform() { return instance->platform; }
QString tavrin_option_t::Manufacturer() { return instance->manufacturer; }
QString tavrin_option_t::Language() { return instance->language; }
QString tavrin_option_t::ProductName() { return instance->productName; }
QString tavrin_option_t::CloudUrl() { return instance->cloudUrl; }
QString tavrin_option_t::Version() { return instance->version; }
QString tavrin_option_t::BuildBranch() { return instance->buildBranch; }
QString tavrin_option_t::BuildCommit() { return instance->buildCommit; }
QString tavrin_option_t::BuildTime() { return instance->buildTime; }
database::definition::type_brand_t tavrin_option_t::Brand() { return instance->brand; }
QString tavrin_option_t::PluginFolder() { return instance->pluginFolder; }
QString tavrin_option_t::ClientFolder() { return instance->clientFolder; }
QStringList tavrin_option_t::CaCertsFile() { return instance->caCertsFile; }
QString tavrin_option_t::InstallationId() { return instance->installationId; }
QString tavrin_option_t::Serial() { return instance->serial; }
QString tavrin_option_t::SerialMaster() { return instance->serialMaster; }
int tavrin_option_t::LevelBusMonitor() { return instance->levelBusMonitor; }
bool tavrin_option_t::Avahi_browse_option() { return instance->avahiBrowseOption; }
unsigned int tavrin_option_t::LogLevelStd() { return instance->logLevelStd; }
unsigned int tavrin_option_t::LogLevelFile() { return instance->logLevelFile; }
unsigned int tavrin_option_t::LogSize() { return instance->logSize; }
unsigned int tavrin_option_t::LogRotate() { return instance->logRotate; }
QString tavrin_option_t::LogFileName() { return instance->logFileName; }
QString tavrin_option_t::LogsFolder() { return instance->logsFolder; }
int tavrin_option_t::DelayToSave() { return instance->delayToSave; }
int tavrin_option_t::DelayIterationToForceSave() { return instance->delayIterationToForceSave; }
int tavrin_option_t::UpdateDateTimeToDatabase() { return instance->updateDateTimeToDatabase; }
type_configuration_mode_t tavrin_option_t::ConfigurationMode() { return instance->configurationMode; }

}  // namespace utility
