#include "http_read_config_server_t.h"

#include "classlogs.h"
#include "http_t.h"
#include "listen_owner_t.h"
#include "tavrin_option_t.h"
#include "type_path_cnf_server_t.h"
#include "utility_t.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace utility {

namespace {

void log(QString const& message, int level, QString const& function, unsigned line) {
    logs::classlogs::getInstance()->log_asynch(message, logs::LogLevel(level), function, __FILE__, line);
}

bool isSymbolicLink(QString const& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Why the client folder named by the answer is not used, or empty. The
// folder, its "config" and the file are the only paths the client changes.
QString folderRefusal(QString const& folder) {
    if (!folder.startsWith(QLatin1Char('/'))) return QStringLiteral("not an absolute path");
    if (folder.split(QLatin1Char('/')).contains(QStringLiteral(".."))) return QStringLiteral("\"..\" in the path");
    if (isSymbolicLink(folder)) return QStringLiteral("the folder is a symbolic link");
    if (isSymbolicLink(folder + QStringLiteral("/config")))
        return QStringLiteral("its config folder is a symbolic link");
    if (isSymbolicLink(folder + QStringLiteral("/config/comunication.json")))
        return QStringLiteral("its client file is a symbolic link");
    return QString();
}

// The folder without trailing "/", so that no symbolic link is followed
// through one; "/" stays "/".
QString withoutTrailingSlash(QString folder) {
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) folder.chop(1);
    return folder;
}

// Opens the entry name of the folder dirfd (AT_FDCWD: name is a path) without
// following a symbolic link and gives it the mode (none: mode 0); the
// descriptor, or -1.
int openWithMode(int dirfd, QByteArray const& name, mode_t mode, bool folder) {
    int const fd =
        ::openat(dirfd, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
    if (fd >= 0 && mode != 0 && ::fchmod(fd, mode) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The client folder and its config get 0755 (folders) and, with file, the
// client file 0644. Each step opens the next entry from the folder opened
// before, so a symbolic link put in place meanwhile is never followed.
void setClientModes(QString const& folder, bool folders, bool file) {
    mode_t const folderMode = folders ? 0755 : 0;
    int const top = openWithMode(AT_FDCWD, QFile::encodeName(folder), folderMode, true);
    if (top < 0) return;
    int const config = openWithMode(top, QByteArrayLiteral("config"), folderMode, true);
    if (config >= 0 && file) {
        int const f = openWithMode(config, QByteArrayLiteral("comunication.json"), 0644, false);
        if (f >= 0) ::close(f);
    }
    if (config >= 0) ::close(config);
    ::close(top);
}

// A uid in decimal, or -1.
// 64-bit arithmetic: on a 32-bit target long(uint(-1)) is -1, and every uid
// would be refused.
qint64 uidOf(QByteArray const& text) {
    bool ok = false;
    qint64 const uid = text.trimmed().toLongLong(&ok);
    return ok && uid >= 0 && uid < qint64(uint(-1)) ? uid : -1;
}

// Whom the socket listening on the configuration server's port may belong
// to: root, this process's user, the owner of the parent of the client
// folder an earlier read made known (a server run under its own service
// account owns the folder it serves; the answer being checked cannot vouch
// for itself), and the uid the host names (serverUid, else the environment).
QList<uint> trustedListeners(QString const& clientFolder, long serverUid) {
    QList<uint> trusted{0u, uint(::geteuid())};
    if (!clientFolder.isEmpty() && QDir::isAbsolutePath(clientFolder)) {
        struct stat st {};
        QByteArray const parent = QFile::encodeName(QFileInfo(QDir::cleanPath(clientFolder)).absolutePath());
        if (::stat(parent.constData(), &st) == 0) trusted << uint(st.st_uid);
    }
    qint64 const named = serverUid >= 0 ? qint64(serverUid) : uidOf(qgetenv("LIBSMTP_CONFIG_SERVER_UID"));
    if (named >= 0) trusted << uint(named);
    return trusted;
}

// Whether the socket listening on the configuration server's port belongs to
// a trusted user; true where the kernel's tables cannot be read (Android).
// Logs the owners found (level 2) when it is not.
bool listenerTrusted(QString const& function, QList<uint> const& trusted) {
    int const port = QUrl(cnfserver::base).port();
    if (port <= 0 || port > 65535) return false;
    listen_owner_t::result_t const r = listen_owner_t::check(quint16(port), trusted);
    if (r.outcome != listen_owner_t::Untrusted) return true;
    QStringList owners;
    for (uint uid : r.owners) owners << QString::number(uid);
    log(owners.isEmpty()
            ? QStringLiteral("Config server - no listening socket on port %1 found").arg(port)
            : QStringLiteral("Config server - the socket listening on port %1 belongs to uid %2, neither root nor "
                             "this process's user")
                  .arg(port)
                  .arg(owners.join(QStringLiteral(", "))),
        2, function, __LINE__);
    return false;
}

}  // namespace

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

void http_read_config_server_t::setServerUid(long uid) { serverUid = uid >= 0 ? uid : -1; }

http_read_config_server_t* http_read_config_server_t::getInstance() {
    if (!instance) createInstance();
    return instance;
}

bool http_read_config_server_t::read_configuration() {
    using P = cnfserver::statics_o::tavrin_o::paths_o;
    QString const fn = QStringLiteral("read_configuration");

    httpresponse_t const response = http->get(QString());
    if (response.getError() || !listenerTrusted(fn, trustedListeners(options->clientFolder, serverUid))) {
        log(QStringLiteral("Config server - wrong reponse to ") + cnfserver::base, 0, fn, __LINE__);
        return false;
    }
    QJsonObject configuration = response.getData().toObject();
    if (configuration.isEmpty()) {
        log(QStringLiteral("Config server - wrong reponse to ") + cnfserver::base + QStringLiteral(" json is empty"), 0,
            fn, __LINE__);
        return false;
    }

    auto text = [&configuration](
                    QString const& path) { return utility_t::getJsonObjValue(configuration, path).toString(); };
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
    if (!id.trimmed().isEmpty()) return id;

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
    utility_t::updateJsonValue(
        document, cnfserver::statics_o::tavrin_o::comunication_o::global_o::installation_id.toString(), QJsonValue(id));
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
    QString const folder = withoutTrailingSlash(options->clientFolder);
    QString const refusal = folderRefusal(folder);
    if (!refusal.isEmpty()) {
        log(QStringLiteral("Client folder refused (%1), client configuration file not written: %2")
                .arg(refusal, options->clientFolder),
            2, fn, __LINE__);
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
        setClientModes(folder, false, true);
}

void http_read_config_server_t::generatePathClientComunication() {
    QString const folder = withoutTrailingSlash(options->clientFolder);
    if (folder.isEmpty()) return;
    QString const refusal = folderRefusal(folder);
    if (!refusal.isEmpty()) {
        log(QStringLiteral("Client folder refused (%1): %2").arg(refusal, options->clientFolder), 2,
            QStringLiteral("generatePathClientComunication"), __LINE__);
        return;
    }
    if (!QDir(folder + QStringLiteral("/config")).exists()) QDir().mkpath(folder + QStringLiteral("/config"));
    // The folder and its config only: what else the folder holds keeps its mode.
    setClientModes(folder, true, false);
}

}  // namespace utility
