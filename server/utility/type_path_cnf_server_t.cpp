#include "type_path_cnf_server_t.h"

#include <utility>

// Every definition below is dynamically initialised in the order written, so
// each one may rely on those above it (cnfserver::base on baseurl, baseurl on
// ip). Keep new constants in this order.

namespace utility {

namespace {
// The configuration server listens on the IPv4 loopback only.
const QString ip = QStringLiteral("127.0.0.1");
const QString baseurl = QStringLiteral("http://") + ip + QStringLiteral(":4321/");
}  // namespace

using S = cnfserver::statics_o;
using ST = cnfserver::statics_o::tavrin_o;
using R = cnfserver::realtime_o;

const QString cnfserver::base = baseurl;
// Carries its own "?", so nothing goes between path and suffix: "installation/isMaster" becomes
// "installation/isMaster?runtriggers=true".
const cnfserver cnfserver::trigger(QStringLiteral("?runtriggers=true"));

const QString cnfserver::installation_o::base = QStringLiteral("installation/");
const cnfserver::installation_o cnfserver::installation_o::isMaster(QStringLiteral("isMaster"));
const cnfserver::installation_o cnfserver::installation_o::installation_id(QStringLiteral("installation_id"));
const cnfserver::installation_o cnfserver::installation_o::mqtt_devices(QStringLiteral("mqtt_devices"));
const cnfserver::installation_o cnfserver::installation_o::master(QStringLiteral("master"));
const cnfserver::installation_o cnfserver::installation_o::cloud_enabled(QStringLiteral("cloud_enabled"));
const QString cnfserver::installation_o::cloud_o::base = QStringLiteral("cloud/");
const cnfserver::installation_o::cloud_o cnfserver::installation_o::cloud_o::cloud_api_token(
    QStringLiteral("cloud_api_token"));

const QString S::base = QStringLiteral("static/");
const QString S::drdconf_o::base = QStringLiteral("drdconf/");
const S::drdconf_o S::drdconf_o::serial(QStringLiteral("serial"));
const QString S::device_o::base = QStringLiteral("device/");
const S::device_o S::device_o::product_code(QStringLiteral("product_code"));
const S::device_o S::device_o::product_name(QStringLiteral("product_name"));
const S::device_o S::device_o::version(QStringLiteral("version"));
const QString ST::base = QStringLiteral("tavrin/");
// The word serves twice: this key selects the whole group, with toString() giving
// "static/tavrin/comunication/", while comunication_o::base below is the prefix for paths inside
// it. The spelling is part of the path, and a changed letter would address another member.
const ST ST::comunication(QStringLiteral("comunication"));
const ST ST::zeroconf(QStringLiteral("zeroconf"));
const QString ST::comunication_o::base = QStringLiteral("comunication/");
const QString ST::comunication_o::global_o::base = QStringLiteral("global/");
const ST::comunication_o::global_o ST::comunication_o::global_o::installation_id(QStringLiteral("installation_id"));
const QString ST::paths_o::base = QStringLiteral("paths/");
const ST::paths_o ST::paths_o::cacerts(QStringLiteral("cacerts"));
const ST::paths_o ST::paths_o::plugins(QStringLiteral("plugins"));
const ST::paths_o ST::paths_o::logs(QStringLiteral("logs"));
const ST::paths_o ST::paths_o::client_communication(QStringLiteral("client_communication"));
const QString ST::urls_o::base = QStringLiteral("urls/");
const ST::urls_o ST::urls_o::cloud_service(QStringLiteral("cloud_service"));
const ST::urls_o ST::urls_o::cloud_service_test(QStringLiteral("cloud_service_test"));

const QString R::base = QStringLiteral("realtime/");
// Same text as ST::base and cnfserver::tavrin_o::base but a separate constant: the three classes
// are nested in realtime_o, statics_o and cnfserver itself.
const QString R::tavrin_o::base = QStringLiteral("tavrin/");
const R::tavrin_o R::tavrin_o::database(QStringLiteral("database"));
const QString R::tavrin_o::database_o::base = QStringLiteral("database/");
const R::tavrin_o::database_o R::tavrin_o::database_o::installation(QStringLiteral("installation"));

const QString cnfserver::tavrin_o::base = QStringLiteral("tavrin/");
const cnfserver::tavrin_o cnfserver::tavrin_o::database(QStringLiteral("database"));
const cnfserver::tavrin_o cnfserver::tavrin_o::presencesimulation(QStringLiteral("presencesimulation"));
const cnfserver::tavrin_o cnfserver::tavrin_o::preserved_realtime(QStringLiteral("preserved_realtime"));
const cnfserver::tavrin_o cnfserver::tavrin_o::baos_stick_params(QStringLiteral("baos_stick_params"));

// In key(std::move(key)) the inner name is the parameter, which hides the member. It arrives by
// value and is moved on, which saves a second copy; the constructors below do the same.
cnfserver::cnfserver(QString key) : key(std::move(key)) {}
cnfserver::~cnfserver() = default;

cnfserver::installation_o::installation_o(QString key) : key(std::move(key)) {}
cnfserver::installation_o::~installation_o() = default;
// base is installation_o::base here and hides the server URL in cnfserver::base, so the result
// stays relative: isMaster gives "installation/isMaster".
QString cnfserver::installation_o::toString() const { return base + key; }

cnfserver::installation_o::cloud_o::cloud_o(QString key) : key(std::move(key)) {}
cnfserver::installation_o::cloud_o::~cloud_o() = default;

S::drdconf_o::drdconf_o(QString key) : key(std::move(key)) {}
S::drdconf_o::~drdconf_o() = default;
// The unqualified base is the class's own "drdconf/", so the outer prefix has to be written as
// S::base. For serial the result is "static/drdconf/serial/"; the closing "/" leaves an empty rest
// when utility_t splits the path, so the same member is selected.
QString S::drdconf_o::toString() const { return S::base + base + key + QLatin1Char('/'); }

S::device_o::device_o(QString key) : key(std::move(key)) {}
S::device_o::~device_o() = default;
QString S::device_o::toString() const { return S::base + base + key + QLatin1Char('/'); }

ST::tavrin_o(QString key) : key(std::move(key)) {}
ST::~tavrin_o() = default;
QString ST::toString() const { return S::base + base + key + QLatin1Char('/'); }

ST::comunication_o::global_o::global_o(QString key) : key(std::move(key)) {}
ST::comunication_o::global_o::~global_o() = default;
QString ST::comunication_o::global_o::toString() const {
    // One prefix for each nesting level, outermost first: "static/", "tavrin/", "comunication/",
    // "global/", then the key. Dropping or swapping one would address another place in the
    // document.
    return S::base + ST::base + ST::comunication_o::base + base + key + QLatin1Char('/');
}

ST::paths_o::paths_o(QString key) : key(std::move(key)) {}
ST::paths_o::~paths_o() = default;
// paths_o sits directly in tavrin_o, so three prefixes are enough: logs gives
// "static/tavrin/paths/logs/".
QString ST::paths_o::toString() const { return S::base + ST::base + base + key + QLatin1Char('/'); }

ST::urls_o::urls_o(QString key) : key(std::move(key)) {}
ST::urls_o::~urls_o() = default;
QString ST::urls_o::toString() const { return S::base + ST::base + base + key + QLatin1Char('/'); }

R::tavrin_o::tavrin_o(QString key) : key(std::move(key)) {}
R::tavrin_o::~tavrin_o() = default;

// Without a toString() the full path has to be joined by the caller: R::base, R::tavrin_o::base,
// base and the key of the installation constant give "realtime/tavrin/database/installation".
R::tavrin_o::database_o::database_o(QString key) : key(std::move(key)) {}
R::tavrin_o::database_o::~database_o() = default;

cnfserver::tavrin_o::tavrin_o(QString key) : key(std::move(key)) {}
cnfserver::tavrin_o::~tavrin_o() = default;

}  // namespace utility
