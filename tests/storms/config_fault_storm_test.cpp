// A hostile configuration server on the fixed port 4321, one fault per
// row: read_configuration() fails clearly (false, one level-0 line), does
// not crash, changes no option and writes no client file.
#include "classlogs.h"
#include "config_server_process_t.h"
#include "http_read_config_server_t.h"
#include "tavrin_option_t.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>

using utility::http_read_config_server_t;
using utility::tavrin_option_t;

namespace {

// Puts serial and id in two places each, under installation and under static, so the copies agree
// within one document. clientFolder becomes paths.client_communication, the folder below which the
// test looks for config/comunication.json.
QJsonObject document(QString const& clientFolder, QString const& serial, QString const& id) {
    QJsonObject comunication{{"global", QJsonObject{{"installation_id", id}, {"port", 8443}}}};
    return QJsonObject{{"installation", QJsonObject{{"installation_id", id}, {"master", serial}}},
        {"static", QJsonObject{{"drdconf", QJsonObject{{"serial", serial}}},
                       {"device", QJsonObject{{"product_name", "Panel 7"}}},
                       {"tavrin", QJsonObject{{"comunication", comunication},
                                      {"paths", QJsonObject{{"client_communication", clientFolder}}}}}}}};
}

// name becomes the last part of the test's name, so it must be unique and hold only letters,
// digits and underscores. mode goes to the server script as its --fail argument.
struct fault_row_t {
    const char* name;
    const char* mode;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(fault_row_t const& r, std::ostream* os) { *os << r.name; }

class ConfigFaultStorm : public ::testing::TestWithParam<fault_row_t> {};

}  // namespace

// A good read first sets a known state, SN-0001 and id-1. The faulty read then runs against a
// document with SN-0002 and id-2, so any value that slips through shows up in the comparisons.
TEST_P(ConfigFaultStorm, FailsClearlyAndWritesNothing) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    QString const client = tmp.filePath(QStringLiteral("client"));
    QString const clientFile = client + QStringLiteral("/config/comunication.json");
    tavrin_option_t::createInstance("linux", "1", "b", "c", "t");
    {
        // The inner block ends this server's life before the next one starts; both need port 4321.
        config_server_process_t good(QJsonDocument(document(client, "SN-0001", "id-1")).toJson(), 4321);
        ASSERT_TRUE(good.waitReady());
        ASSERT_TRUE(http_read_config_server_t::createInstance()->read_configuration());
    }
    // Proves that the good read wrote the file, and clears it so that its presence at the end can
    // only mean a later write.
    ASSERT_TRUE(QFile::remove(clientFile));

    // The hostile server serves a document that would change everything.
    config_server_process_t hostile(
        QJsonDocument(document(client, "SN-0002", "id-2")).toJson(), 4321, QString::fromLatin1(GetParam().mode));
    ASSERT_TRUE(hostile.waitReady());
    std::atomic<int> level0{0};
    // The observer refers to the local level0, so it is removed straight after the read, with no
    // early return in between. The atomic counter keeps the count right if records arrive from
    // another thread.
    int const observer = utility::logs::classlogs::getInstance()->addObserver([&](utility::logs::record_t const& r) {
        if (r.level == 0) ++level0;
    });
    QElapsedTimer clock;
    clock.start();
    bool const ok = http_read_config_server_t::getInstance()->read_configuration();
    qint64 const took = clock.elapsed();
    utility::logs::classlogs::getInstance()->removeObserver(observer);

    EXPECT_FALSE(ok);
    EXPECT_EQ(level0, 1);
    EXPECT_LT(took, 60000);  // a bound for a hang, far above the client's own limits
    EXPECT_EQ(tavrin_option_t::Serial(), QStringLiteral("SN-0001"));
    EXPECT_EQ(tavrin_option_t::InstallationId(), QStringLiteral("id-1"));
    EXPECT_FALSE(QFile::exists(clientFile));
    // No PUT reached the server: nothing was written there either.
    for (QJsonObject const& r : hostile.requests())
        EXPECT_EQ(r.value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
}

// The lambda builds the test names from the rows, for example
// faults/ConfigFaultStorm.FailsClearlyAndWritesNothing/hangs.
INSTANTIATE_TEST_SUITE_P(faults, ConfigFaultStorm,
    ::testing::Values(fault_row_t{"answer_of_50_mb", "huge50"}, fault_row_t{"invalid_utf8", "badutf8"},
        fault_row_t{"nesting_of_10000_levels", "deepnest"}, fault_row_t{"hangs", "hang"}),
    [](::testing::TestParamInfo<fault_row_t> const& info) { return std::string(info.param.name); });
