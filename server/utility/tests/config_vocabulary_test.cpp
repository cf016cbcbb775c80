// Configuration modes and the configuration server's paths.

#include "type_configuration_mode_t.h"
#include "type_path_cnf_server_t.h"

#include <gtest/gtest.h>

#include <functional>

using utility::cnfserver;
using utility::type_configuration_mode_t;

namespace {

// Runs first in its process: nothing but static initialisation has built a
// mode yet (each ctest case is its own process).
TEST(configuration_mode, predefined_modes_after_load) {
    // The counter stands at 2 only while the two predefined modes are the sole ones built. A mode
    // constructed earlier in the process, for instance as a member of an options object, would
    // raise it and fail this check.
    EXPECT_EQ(type_configuration_mode_t::maxI, 2);
    EXPECT_EQ(type_configuration_mode_t::http.ToString(), "http");
    EXPECT_EQ(type_configuration_mode_t::file.ToString(), "file");
    // Indexes follow construction order, from 0: http is built first, then file.
    EXPECT_EQ(type_configuration_mode_t::http.Index(), 0);
    EXPECT_EQ(type_configuration_mode_t::file.Index(), 1);
    EXPECT_NE(type_configuration_mode_t::http, type_configuration_mode_t::file);
}

// Pins down that equality looks at the text alone and ignores the index, so a mode built from a
// string at run time matches its predefined counterpart.
TEST(configuration_mode, identity_is_the_exact_text) {
    type_configuration_mode_t const later(QStringLiteral("http"));
    // The second "http" draws a fresh number from the counter, which is what makes the equality
    // below a real test of the text comparison.
    EXPECT_NE(later.Index(), type_configuration_mode_t::http.Index());
    EXPECT_TRUE(later == type_configuration_mode_t::http);
    EXPECT_FALSE(later != type_configuration_mode_t::http);
    // Neither case nor surrounding white space is normalised: "HTTP" and "http " are modes of
    // their own.
    EXPECT_NE(type_configuration_mode_t(QStringLiteral("HTTP")), type_configuration_mode_t::http);
    EXPECT_NE(type_configuration_mode_t(QStringLiteral("http ")), type_configuration_mode_t::http);

    // Two default-constructed modes equal each other although each drew its own index, and they
    // differ from both predefined ones. A default-constructed mode therefore does not mean http.
    type_configuration_mode_t const a, b;
    EXPECT_EQ(a, b);
    EXPECT_NE(a, type_configuration_mode_t::http);
    EXPECT_NE(a, type_configuration_mode_t::file);
}

TEST(configuration_mode, counter_counts_constructions_not_copies) {
    // Taken as a relative starting point because other tests in the same process may already have
    // raised the counter. Starting from 2, fresh gets index 2, named gets 3, and the counter ends
    // at 4.
    int const start = type_configuration_mode_t::maxI;
    type_configuration_mode_t fresh;
    EXPECT_EQ(fresh.Index(), start);
    EXPECT_EQ(type_configuration_mode_t::maxI, start + 1);
    type_configuration_mode_t const named(QStringLiteral("x"));
    EXPECT_EQ(named.Index(), start + 1);
    EXPECT_EQ(type_configuration_mode_t::maxI, start + 2);

    // Copy construction takes over the source's index and leaves the counter alone, so an index
    // identifies a construction, not an object.
    type_configuration_mode_t const copy(named);
    EXPECT_EQ(copy.Index(), named.Index());
    EXPECT_EQ(type_configuration_mode_t::maxI, start + 2);

    // Assignment replaces both text and index: fresh drops the number it drew and takes 0 from
    // http. The counter neither rises nor falls, so the dropped number is not handed out again.
    fresh = type_configuration_mode_t::http;
    EXPECT_EQ(type_configuration_mode_t::maxI, start + 2);
    EXPECT_EQ(fresh, type_configuration_mode_t::http);
    EXPECT_EQ(fresh.ToString(), "http");
    EXPECT_EQ(fresh.Index(), 0);
}

// One row of the path table. The value is a callable so that a row can read a plain base, a bare
// key or a toString() result in the same way, and so that it is read when the test body runs, not
// when the row is built.
struct path_case {
    const char* name;
    std::function<QString()> value;
    const char* expected;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter;
// without it the struct would be printed as raw bytes.
void PrintTo(path_case const& c, std::ostream* os) { *os << c.name; }

// Empty fixture that only ties the parameter type to the suite name.
class cnfserver_paths : public ::testing::TestWithParam<path_case> {};

TEST_P(cnfserver_paths, text) { EXPECT_EQ(GetParam().value(), QString::fromUtf8(GetParam().expected)); }

using S = cnfserver::statics_o;
using ST = cnfserver::statics_o::tavrin_o;

INSTANTIATE_TEST_SUITE_P(table, cnfserver_paths,
    ::testing::Values(path_case{"base", [] { return cnfserver::base; }, "http://127.0.0.1:4321/"},
        path_case{"trigger", [] { return cnfserver::trigger.key; }, "?runtriggers=true"},
        path_case{"installation_base", [] { return cnfserver::installation_o::base; }, "installation/"},
        path_case{"isMaster", [] { return cnfserver::installation_o::isMaster.toString(); }, "installation/isMaster"},
        path_case{"installation_id", [] { return cnfserver::installation_o::installation_id.toString(); },
            "installation/installation_id"},
        path_case{"mqtt_devices", [] { return cnfserver::installation_o::mqtt_devices.toString(); },
            "installation/mqtt_devices"},
        path_case{"master", [] { return cnfserver::installation_o::master.toString(); }, "installation/master"},
        path_case{"cloud_enabled", [] { return cnfserver::installation_o::cloud_enabled.toString(); },
            "installation/cloud_enabled"},
        path_case{"cloud_base", [] { return cnfserver::installation_o::cloud_o::base; }, "cloud/"},
        path_case{"cloud_api_token", [] { return cnfserver::installation_o::cloud_o::cloud_api_token.key; },
            "cloud_api_token"},
        path_case{"static_base", [] { return S::base; }, "static/"},
        path_case{"serial", [] { return S::drdconf_o::serial.toString(); }, "static/drdconf/serial/"},
        path_case{"product_code", [] { return S::device_o::product_code.toString(); }, "static/device/product_code/"},
        path_case{"product_name", [] { return S::device_o::product_name.toString(); }, "static/device/product_name/"},
        path_case{"version", [] { return S::device_o::version.toString(); }, "static/device/version/"},
        path_case{"comunication", [] { return ST::comunication.toString(); }, "static/tavrin/comunication/"},
        path_case{"zeroconf", [] { return ST::zeroconf.toString(); }, "static/tavrin/zeroconf/"},
        path_case{"comunication_base", [] { return ST::comunication_o::base; }, "comunication/"},
        path_case{"global_base", [] { return ST::comunication_o::global_o::base; }, "global/"},
        path_case{"global_installation_id", [] { return ST::comunication_o::global_o::installation_id.toString(); },
            "static/tavrin/comunication/global/installation_id/"},
        path_case{"cacerts", [] { return ST::paths_o::cacerts.toString(); }, "static/tavrin/paths/cacerts/"},
        path_case{"plugins", [] { return ST::paths_o::plugins.toString(); }, "static/tavrin/paths/plugins/"},
        path_case{"logs", [] { return ST::paths_o::logs.toString(); }, "static/tavrin/paths/logs/"},
        path_case{"client_communication", [] { return ST::paths_o::client_communication.toString(); },
            "static/tavrin/paths/client_communication/"},
        path_case{
            "cloud_service", [] { return ST::urls_o::cloud_service.toString(); }, "static/tavrin/urls/cloud_service/"},
        path_case{"cloud_service_test", [] { return ST::urls_o::cloud_service_test.toString(); },
            "static/tavrin/urls/cloud_service_test/"},
        path_case{"realtime_base", [] { return cnfserver::realtime_o::base; }, "realtime/"},
        path_case{"realtime_tavrin_base", [] { return cnfserver::realtime_o::tavrin_o::base; }, "tavrin/"},
        path_case{"realtime_database", [] { return cnfserver::realtime_o::tavrin_o::database.key; }, "database"},
        path_case{
            "realtime_database_base", [] { return cnfserver::realtime_o::tavrin_o::database_o::base; }, "database/"},
        path_case{"realtime_installation", [] { return cnfserver::realtime_o::tavrin_o::database_o::installation.key; },
            "installation"},
        path_case{"tavrin_base", [] { return cnfserver::tavrin_o::base; }, "tavrin/"},
        path_case{"tavrin_database", [] { return cnfserver::tavrin_o::database.key; }, "database"},
        path_case{
            "presencesimulation", [] { return cnfserver::tavrin_o::presencesimulation.key; }, "presencesimulation"},
        path_case{
            "preserved_realtime", [] { return cnfserver::tavrin_o::preserved_realtime.key; }, "preserved_realtime"},
        path_case{"baos_stick_params", [] { return cnfserver::tavrin_o::baos_stick_params.key; }, "baos_stick_params"},
        path_case{
            "empty_installation_key", [] { return cnfserver::installation_o(QString()).toString(); }, "installation/"},
        path_case{"empty_paths_key", [] { return ST::paths_o(QString()).toString(); }, "static/tavrin/paths//"}),
    [](::testing::TestParamInfo<path_case> const& i) { return std::string(i.param.name); });

}  // namespace
