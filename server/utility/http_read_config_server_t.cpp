#include "http_read_config_server_t.h"

#include "classlogs.h"
#include "http_t.h"
#include "tavrin_option_t.h"
#include "type_path_cnf_server_t.h"
#include "utility_t.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <cstdlib>

namespace utility {

namespace {

constexpr int chmodWaitMs = 30000;

void log(QString const& message, int level, QString const& function, unsigned line) {
    logs::classlogs::getInstance()->log_asynch(message, logs::LogLevel(level), function, __FILE__, line);
}

// Runs chmod with its arguments as a list (no shell, so blanks stay inside
// one argument) and "--" before the path, so a path that begins with "-" is
// never read as an option. Outcome not examined.
void runChmod(QStringList options, QString const& mode, QString const& path) {
    QProcess process;
    options << mode << QStringLiteral("--") << path;
    process.start(QStringLiteral("chmod"), options, QIODevice::ReadWrite);
    process.waitForFinished(chmodWaitMs);
}

} // namespace

http_read_config_server_t* http_read_config_server_t::instance = nullptr;

http_read_config_server_t::http_read_config_server_t()
    : options(tavrin_option_t::getInstance()), http(new http_t(cnfserver::base, false, nullptr)) {
    http->setIsAsync(false);
}

http_read_config_server_t::~http_read_config_server_t() { delete http; }

http_read_config_server_t* http_read_config_server_t::createInstance() {
    delete instance;
    instance = nullptr;
    instance = new http_read_config_server_t();
    return instance;
}

http_read_config_server_t* http_read_config_server_t::getInstance() {
    if (!instance)
        createInstance();
    return instance;
}

bool http_read_config_server_t::read_configuration() {
    using P = cnfserver::statics_o::tavrin_o::paths_o;
    QString const fn = QStringLiteral("read_configuration");

    httpresponse_t const response = http->get(QString());
    if (response.getError()) {
        log(QStringLiteral("Config server - wrong reponse to ") + cnfserver::base, 0, fn, __LINE__);
        return false;
    }
    QJsonObject configuration = response.getData().toObject();
    if (configuration.isEmpty()) {
        log(QStringLiteral("Config server - wrong reponse to ") + cnfserver::base + QStringLiteral(" json is empty"), 0,
            fn, __LINE__);
        return false;
    }

    auto text = [&configuration](QString const& path) {
        return utility_t::getJsonObjValue(configuration, path).toString();
    };
    options->logsFolder = text(P::logs.toString());
    options->pluginFolder = text(P::plugins.toString());
    options->caCertsFile.clear();
    for (QJsonValue const& file : utility_t::getJsonObjValue(configuration, P::cacerts.toString()).toArray())
        options->caCertsFile.append(file.toString());
    options->clientFolder = text(P::client_communication.toString());
    options->serialMaster = text(cnfserver::installation_o::master.toString());
    options->serial = text(cnfserver::statics_o::drdconf_o::serial.toString());
    options->productName = text(cnfserver::statics_o::device_o::product_name.toString());
    options->cloudUrl = text(cnfserver::statics_o::tavrin_o::urls_o::cloud_service.toString());

    options->installationId =
        check_HTTP_InstallationId(configuration, http, text(cnfserver::installation_o::installation_id.toString()));

    generate_HTTP_ClientFileConfig(configuration);
    return true;
}

QString http_read_config_server_t::check_HTTP_InstallationId(QJsonObject& configuration, http_t* http, QString id) {
    QString const fn = QStringLiteral("check_HTTP_InstallationId");
    if (!id.trimmed().isEmpty())
        return id;

    log(QStringLiteral("Generate new installation_id"), 6, fn, __LINE__);
    id = utility_t::generateInstallationId();
    log(QStringLiteral("Save new instalaltion_id in config server: ") + id, 6, fn, __LINE__);

    httpresponse_t const response =
        http->put(cnfserver::installation_o::installation_id.toString() + cnfserver::trigger.key, QJsonValue(id));
    if (response.getError()) {
        log(QStringLiteral("Unable to genarate installation id ..."), 0, fn, __LINE__);
        logs::classlogs::getInstance()->flush();
        std::exit(EXIT_FAILURE);
    }

    QJsonDocument document(configuration);
    utility_t::updateJsonValue(document, cnfserver::installation_o::installation_id.toString(), QJsonValue(id));
    utility_t::updateJsonValue(document,
                               cnfserver::statics_o::tavrin_o::comunication_o::global_o::installation_id.toString(),
                               QJsonValue(id));
    configuration = document.object();
    return id;
}

void http_read_config_server_t::generate_HTTP_ClientFileConfig(QJsonObject configuration) {
    QString const fn = QStringLiteral("generate_HTTP_ClientFileConfig");
    // Without a client folder the paths below would be "/config/..." at the
    // root of the file system: write nothing rather than a stray file there.
    if (options->clientFolder.isEmpty()) {
        log(QStringLiteral("No client folder configured, client configuration file not written"), 2, fn, __LINE__);
        return;
    }
    generatePathClientComunication();

    QString const file = options->clientFolder + QStringLiteral("/config/comunication.json");
    QJsonObject const content =
        utility_t::getJsonObjValue(configuration, cnfserver::statics_o::tavrin_o::comunication.toString()).toObject();

    log(QStringLiteral("Save client configuration file to: ") + file, 4, fn, __LINE__);
    if (!utility_t::writeToFile(file, content))
        log(QStringLiteral("Unable to write client configuration file: ") + file, 2, fn, __LINE__);

    QString const platform = options->platform;
    if (platform == QLatin1String("android_embedded") || platform == QLatin1String("linux"))
        runChmod({}, QStringLiteral("644"), file);
}

void http_read_config_server_t::generatePathClientComunication() {
    QString const folder = options->clientFolder;
    if (folder.isEmpty())
        return;
    if (!QDir(folder + QStringLiteral("/config")).exists())
        QDir().mkpath(folder + QStringLiteral("/config"));
    runChmod({QStringLiteral("-R")}, QStringLiteral("755"), folder);
}

} // namespace utility
