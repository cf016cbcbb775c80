#pragma once
// The server's client of the local configuration server (cnfserver::base).
// read_configuration() fetches the configuration document, copies folders,
// serials, product name and cloud URL into tavrin_option_t, makes sure the
// installation has an identifier (generating and saving one when the
// document has none) and writes the client communication file
// <client folder>/config/comunication.json.
//
// Concurrency: no lock. Everything runs synchronously on the calling thread
// and writes the options object, so call it during start-up while no other
// thread reads the options. tavrin_option_t::createInstance() must have run
// before the first getInstance(): the client keeps the options pointer.
// createInstance() destroys the previous client; earlier pointers become
// invalid.

#include "libsmtp_export.h"

#include <QJsonObject>
#include <QString>

class http_t;

namespace utility {

class tavrin_option_t;

class LIBSMTP_EXPORT http_read_config_server_t {
public:
    static http_read_config_server_t* createInstance();
    static http_read_config_server_t* getInstance();  // creates on first call

    // True when the document was read and applied. False, with one level 0
    // log line and nothing changed, when the server gives no successful
    // answer or the answer is not a non-empty JSON object.
    // Where the kernel's socket tables are readable (/proc/net/tcp, tcp6 on
    // Linux) an answer counts only when the socket listening on the port
    // belongs to a trusted user: the port is unprivileged, any local user
    // can serve it while the real server is down. Trusted are root, this
    // process's user, the owner of the parent folder of the client folder
    // an earlier read made known (a configuration server run under its own
    // service account), and the uid named by setServerUid() or, without
    // one, by the environment variable LIBSMTP_CONFIG_SERVER_UID (decimal).
    // Otherwise it is a wrong response (its level 0 line, after a level 2
    // line naming the owner). Android does not allow this check (apps
    // cannot read /proc/net): there every answer counts.
    // When a newly generated identifier cannot be saved on the server the
    // process ends at once with exit status EXIT_FAILURE (after a level 0
    // line): the server must not run with an identifier nobody else knows.
    bool read_configuration();

    // The uid of the account the configuration server runs under, trusted
    // as its listener (see read_configuration); -1 (the default): the
    // environment variable LIBSMTP_CONFIG_SERVER_UID names it, if set.
    void setServerUid(long uid);

    // Returns id unchanged when it holds anything but white space; else
    // generates one, saves it with a PUT to
    // "installation/installation_id?runtriggers=true" and stores it in the
    // configuration at "installation/installation_id" and
    // "static/tavrin/comunication/global/installation_id/".
    QString check_HTTP_InstallationId(QJsonObject& configuration, http_t* http, QString id);

    // Writes the "static/tavrin/comunication/" object of the configuration
    // as the client communication file; mode 644 on "android_embedded" and
    // "linux". A write failure is logged at level 2 and not returned. With
    // no client folder configured nothing is written (level 2 line).
    // The folder comes from the answer, so it is refused (level 2 line,
    // nothing created, written or changed) when it is a relative path, has a
    // ".." component, or when it, its "config" or the file is a symbolic
    // link. The modes are set without following symbolic links.
    void generate_HTTP_ClientFileConfig(QJsonObject configuration);

    // Creates <client folder>/config when missing and gives the client
    // folder and its config the mode 755; nothing else below the folder
    // changes. Nothing without a folder, or with one refused as above.
    void generatePathClientComunication();

    http_read_config_server_t(http_read_config_server_t const&) = delete;
    http_read_config_server_t& operator=(http_read_config_server_t const&) = delete;

private:
    http_read_config_server_t();
    ~http_read_config_server_t();

    static http_read_config_server_t* instance;

    tavrin_option_t* options;
    http_t* http;
    long serverUid = -1;
};

}  // namespace utility
