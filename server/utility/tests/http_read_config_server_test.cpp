// The configuration-server client against tests/config_server.py on the
// fixed port 127.0.0.1:4321 (these tests hold the ctest lock config_server_4321).

#include "config_log_capture_t.h"
#include "config_server_process_t.h"
#include "http_read_config_server_t.h"
#include "support/proxy_recorder_t.h"
#include "tavrin_option_t.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using utility::http_read_config_server_t;
using utility::tavrin_option_t;

namespace {

// Ties a capture to the client's own source. The tests that count records, such as exactly one
// after a failed reading, depend on lines of other sources staying out of it.
const QString kSource = QStringLiteral("server/utility/http_read_config_server_t.cpp");
// Compared with == against the logged message, so the spelling has to match the client's text
// letter for letter. For a body that is not a usable JSON object the tests append " json is empty"
// to it.
const QString kWrong = QStringLiteral("Config server - wrong reponse to http://127.0.0.1:4321/");

int modeOf(QString const& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}

QJsonObject readJson(QString const& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// A document as the device's configuration server delivers it.
QJsonObject realisticDocument(QString const& clientFolder, QJsonValue const& installationId) {
    QJsonObject installation{
        {"isMaster", true}, {"master", "SN-0001"}, {"cloud_enabled", false}, {"mqtt_devices", QJsonArray{}}};
    if (!installationId.isUndefined()) installation["installation_id"] = installationId;
    QJsonObject comunication{
        {"global", QJsonObject{{"installation_id", installationId.isString() ? installationId : ""}, {"port", 8443}}},
        {"zeroconf", QJsonObject{{"name", "panel"}}}};
    return QJsonObject{{"installation", installation},
        {"static",
            QJsonObject{{"drdconf", QJsonObject{{"serial", "SN-0001"}}},
                {"device", QJsonObject{{"product_name", "Panel 7"}, {"product_code", "P7"}, {"version", "4.2"}}},
                {"tavrin", QJsonObject{{"comunication", comunication},
                               {"paths", QJsonObject{{"logs", "/var/log/tavrin"}, {"plugins", "/opt/tavrin/plugins"},
                                             {"cacerts", QJsonArray{"/etc/a.pem", "/etc/b.pem"}},
                                             {"client_communication", clientFolder}}},
                               {"urls", QJsonObject{{"cloud_service", "https://cloud.example.invalid/"}}}}}}}};
}

// Each test calls serve() first, then read(), because the client asks the fixed port 4321 and the
// answer must be waiting there. The reading fills the static options and writes clientFile(), and
// the test then compares options, file, log records and the requests the server noted. Members are
// destroyed in reverse order, so the server object goes before the temporary folder.
struct client_fixture : ::testing::Test {
    QTemporaryDir tmp;
    QString client;  // the client folder the document names
    std::unique_ptr<config_server_process_t> server;

    void SetUp() override {
        // Only a path: the folder itself is not made here, so QDir(client).exists() later tells
        // whether a reading created anything.
        client = tmp.filePath("client");
        // Starts each test from blank options. The tests of refused answers expect Serial() or
        // InstallationId() to be "", which values left by an earlier test in the same process
        // would spoil.
        tavrin_option_t::createInstance("linux", "1", "b", "c", "t");
    }
    // The third constructor argument selects how the server misbehaves, "none" for an ordinary
    // answer. A failing ASSERT_TRUE leaves only serve(), not the calling test, whose own check on
    // read() then has to stop it.
    void serve(QJsonObject const& document, QString const& fail = "none") {
        // The new process is started before the assignment releases the old one, so a second
        // serve() in one test would meet a port still in use. A test that needs another answer
        // calls setDocument() on the running server instead.
        server = std::make_unique<config_server_process_t>(QJsonDocument(document).toJson(), 4321, fail);
        ASSERT_TRUE(server->waitReady()) << "configuration server did not start on 4321";
    }
    QString clientFile() const { return client + "/config/comunication.json"; }
    // Goes through createInstance(); a test that reads a second time calls getInstance() itself,
    // so that the second reading runs on the instance already in use.
    static bool read() { return http_read_config_server_t::createInstance()->read_configuration(); }
};

TEST_F(client_fixture, fills_options_from_the_document) {
    serve(realisticDocument(client, "abc123"));
    ASSERT_TRUE(read());
    EXPECT_EQ(tavrin_option_t::LogsFolder(), "/var/log/tavrin");
    EXPECT_EQ(tavrin_option_t::PluginFolder(), "/opt/tavrin/plugins");
    EXPECT_EQ(tavrin_option_t::CaCertsFile(), (QStringList{"/etc/a.pem", "/etc/b.pem"}));
    EXPECT_EQ(tavrin_option_t::ClientFolder(), client);
    EXPECT_EQ(tavrin_option_t::SerialMaster(), "SN-0001");
    EXPECT_EQ(tavrin_option_t::Serial(), "SN-0001");
    EXPECT_EQ(tavrin_option_t::ProductName(), "Panel 7");
    EXPECT_EQ(tavrin_option_t::CloudUrl(), "https://cloud.example.invalid/");
    EXPECT_EQ(tavrin_option_t::InstallationId(), "abc123");
    auto const requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"].toString(), "GET");
    EXPECT_EQ(requests[0]["path"].toString(), "/");

    // The banner shows what was read.
    config_log_capture_t banner(QStringLiteral("server/utility/tavrin_option_t.cpp"));
    tavrin_option_t::print();
    QStringList lines;
    for (auto const& r : banner.records()) lines << r.message;
    EXPECT_TRUE(lines.contains("Is master: yes"));
    EXPECT_TRUE(lines.contains("File certs: /etc/a.pem - /etc/b.pem"));
    EXPECT_TRUE(lines.contains("Product name: Panel 7"));
    EXPECT_TRUE(lines.contains("Installation id: abc123"));
}

TEST_F(client_fixture, cacerts_list_follows_each_reading) {
    QJsonObject doc = realisticDocument(client, "abc123");
    QJsonObject st = doc["static"].toObject(), tv = st["tavrin"].toObject(), paths = tv["paths"].toObject();
    paths["cacerts"] = QJsonArray{"/a.pem", 7, "/c.pem"};
    paths["logs"] = 12;  // another JSON type reads as empty text
    tv["paths"] = paths, st["tavrin"] = tv, doc["static"] = st;
    serve(doc);
    ASSERT_TRUE(read());
    EXPECT_EQ(tavrin_option_t::CaCertsFile(), (QStringList{"/a.pem", "", "/c.pem"}));
    EXPECT_EQ(tavrin_option_t::LogsFolder(), "");

    paths.remove("cacerts");
    paths["master"] = "x";
    tv["paths"] = paths, st["tavrin"] = tv, doc["static"] = st;
    QJsonObject inst = doc["installation"].toObject();
    inst["master"] = "SN-0002";
    doc["installation"] = inst;
    server->setDocument(doc);
    ASSERT_TRUE(http_read_config_server_t::getInstance()->read_configuration());
    EXPECT_TRUE(tavrin_option_t::CaCertsFile().isEmpty());

    config_log_capture_t banner(QStringLiteral("server/utility/tavrin_option_t.cpp"));
    tavrin_option_t::print();
    QStringList lines;
    for (auto const& r : banner.records()) lines << r.message;
    EXPECT_TRUE(lines.contains("Is master: no"));
    EXPECT_TRUE(lines.contains("File certs: "));
}

// A proxy in the environment neither sees the configuration nor breaks its reading.
TEST_F(client_fixture, proxy_variables_are_ignored) {
    proxy_recorder_t proxy;
    ASSERT_TRUE(proxy.start());
    // Sets the lower-case and upper-case spellings and the variables for all protocols, before the
    // reading, so that whichever of these names an HTTP library looks up leads to the recorder.
    for (QByteArray const name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
        proxy.setVariable(name, proxy.url("http"));
    // The empty identifier makes the client send a PUT after the GET, so both requests are checked
    // against the proxy.
    serve(realisticDocument(client, ""));
    ASSERT_TRUE(read());
    EXPECT_EQ(tavrin_option_t::Serial(), "SN-0001");
    EXPECT_EQ(server->requests().size(), 2u) << "the GET and the PUT of the new identifier";
    EXPECT_TRUE(proxy.connections().isEmpty());
}

TEST_F(client_fixture, no_server_fails_and_keeps_former_values) {
    serve(realisticDocument(client, "abc123"));
    ASSERT_TRUE(read());
    server->stop();
    // The first reading wrote this file. With it removed, the check at the end shows that the
    // failed reading writes none.
    QFile::remove(clientFile());

    // Created after the successful reading, so that its lines do not count among the records of
    // the failed one.
    config_log_capture_t capture(kSource);
    EXPECT_FALSE(http_read_config_server_t::getInstance()->read_configuration());
    auto const records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, kWrong);
    EXPECT_EQ(records[0].level, 0);
    EXPECT_EQ(records[0].function, "read_configuration");
    EXPECT_EQ(tavrin_option_t::Serial(), "SN-0001");
    EXPECT_EQ(tavrin_option_t::InstallationId(), "abc123");
    EXPECT_FALSE(QFile::exists(clientFile()));
}

// An answer from a listener another user started on the unprivileged port
// is a wrong response, with a level 2 line naming the owner before it.
TEST_F(client_fixture, answer_of_a_listener_owned_by_another_user_is_refused) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the server as nobody, which needs root";
    server = std::make_unique<config_server_process_t>(
        QJsonDocument(realisticDocument(client, "")).toJson(), 4321, "none", 65534);
    ASSERT_TRUE(server->waitReady()) << "configuration server did not start on 4321 as nobody";
    config_log_capture_t capture(kSource);
    EXPECT_FALSE(read());
    auto const records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, 2);
    EXPECT_TRUE(records[0].message.contains("belongs to uid 65534")) << records[0].message.toStdString();
    EXPECT_EQ(records[1].message, kWrong);
    EXPECT_EQ(records[1].level, 0);
    EXPECT_EQ(records[1].function, "read_configuration");
    EXPECT_EQ(tavrin_option_t::Serial(), "");
    EXPECT_EQ(tavrin_option_t::InstallationId(), "");
    EXPECT_FALSE(QDir(client).exists());
    ASSERT_EQ(server->requests().size(), 1u) << "no identifier generated and saved";
}

// A configuration server run under its own service account (nobody here)
// is trusted when the host names its uid (option or environment) or when it
// owns the parent of the client folder an earlier read made known; a uid
// named that is not the listener's changes nothing.
enum class vouch_t { Option, Environment, OtherUidNamed, FolderParent };

struct service_case {
    const char* name;
    vouch_t vouch;
    bool trusted;
};

void PrintTo(service_case const& c, std::ostream* os) { *os << c.name; }

class client_service_account : public client_fixture, public ::testing::WithParamInterface<service_case> {
protected:
    void TearDown() override { qunsetenv("LIBSMTP_CONFIG_SERVER_UID"); }
};

TEST_P(client_service_account, listener_trusted_as_the_host_says) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the server as nobody, which needs root";
    service_case const& c = GetParam();
    if (c.vouch == vouch_t::FolderParent) {
        serve(realisticDocument(client, "abc123"));  // root's server: the client folder is known
        ASSERT_TRUE(read());
        server.reset();
        ASSERT_EQ(::chown(QFile::encodeName(tmp.path()).constData(), 65534, 65534), 0);
    }
    if (c.vouch == vouch_t::Environment) qputenv("LIBSMTP_CONFIG_SERVER_UID", "65534");
    if (c.vouch == vouch_t::OtherUidNamed) qputenv("LIBSMTP_CONFIG_SERVER_UID", "65533");
    server = std::make_unique<config_server_process_t>(
        QJsonDocument(realisticDocument(client, "id-2")).toJson(), 4321, "none", 65534);
    ASSERT_TRUE(server->waitReady()) << "configuration server did not start on 4321 as nobody";
    config_log_capture_t capture(kSource);
    http_read_config_server_t* const reader = http_read_config_server_t::createInstance();
    if (c.vouch == vouch_t::Option) reader->setServerUid(65534);
    EXPECT_EQ(reader->read_configuration(), c.trusted);
    EXPECT_EQ(
        tavrin_option_t::InstallationId(), c.trusted ? "id-2" : (c.vouch == vouch_t::FolderParent ? "abc123" : ""));
    if (!c.trusted) {
        auto const records = capture.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_TRUE(records[0].message.contains("belongs to uid 65534")) << records[0].message.toStdString();
        EXPECT_EQ(records[1].message, kWrong);
    }
}

INSTANTIATE_TEST_SUITE_P(vouchers, client_service_account,
    ::testing::Values(service_case{"uid_named_by_the_host", vouch_t::Option, true},
        service_case{"uid_named_in_the_environment", vouch_t::Environment, true},
        service_case{"another_uid_named", vouch_t::OtherUidNamed, false},
        service_case{"owner_of_the_client_folder_parent", vouch_t::FolderParent, true}),
    [](::testing::TestParamInfo<service_case> const& i) { return std::string(i.param.name); });

// --- answers that are not a usable document ---------------------------------

struct bad_answer_case {
    const char* name;
    const char* mode;
    // True where an answer arrives but is not a JSON object with members, which adds " json is
    // empty" to the message; false for an error status and for an answer that comes too late.
    bool jsonEmptyLine;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing row is printed as the raw bytes of the struct.
void PrintTo(bad_answer_case const& c, std::ostream* os) { *os << c.name; }

// Joins the fixture with WithParamInterface and not with TestWithParam, which would bring a second
// ::testing::Test base besides the one in client_fixture.
class client_bad_answer : public client_fixture, public ::testing::WithParamInterface<bad_answer_case> {};

TEST_P(client_bad_answer, one_level_0_line_and_nothing_changed) {
    // The empty identifier makes a wrongly accepted document visible, since the client would then
    // generate one and send a PUT.
    serve(realisticDocument(client, ""), GetParam().mode);
    config_log_capture_t capture(kSource);
    EXPECT_FALSE(read());
    auto const records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, GetParam().jsonEmptyLine ? kWrong + " json is empty" : kWrong);
    EXPECT_EQ(records[0].level, 0);
    EXPECT_EQ(records[0].function, "read_configuration");
    EXPECT_EQ(tavrin_option_t::ClientFolder(), "");
    EXPECT_EQ(tavrin_option_t::InstallationId(), "");
    EXPECT_FALSE(QDir(client).exists());
    // Checks the methods only. The number of requests is left open, so a row passes with any count
    // of GETs.
    for (auto const& r : server->requests())
        EXPECT_EQ(r["method"].toString(), "GET") << "no identifier may be generated and saved";
}

INSTANTIATE_TEST_SUITE_P(answers, client_bad_answer,
    ::testing::Values(bad_answer_case{"empty_object", "empty", true}, bad_answer_case{"json_array", "array", true},
        bad_answer_case{"not_json", "notjson", true}, bad_answer_case{"status_500", "status500", false},
        bad_answer_case{"slower_than_the_time_out", "slow", false}),
    [](::testing::TestParamInfo<bad_answer_case> const& i) { return std::string(i.param.name); });

// A document with a repeated key (Qt would leak on it) is a wrong response
// like any other that is not a JSON object.
TEST_F(client_fixture, repeated_key_in_the_answer_is_a_wrong_response) {
    QByteArray document = QJsonDocument(realisticDocument(client, "")).toJson(QJsonDocument::Compact);
    // Position 1 is just behind the opening brace: the text then begins {"installation":
    // {"isMaster": false}, and the document's own "installation" follows later in the same object.
    document.insert(1, R"("installation": {"isMaster": false}, )");
    // Handed over as bytes with the mode "raw", since serve() takes a QJsonObject and that cannot
    // hold a key twice.
    server = std::make_unique<config_server_process_t>(document, 4321, "raw");
    ASSERT_TRUE(server->waitReady());
    config_log_capture_t capture(kSource);
    EXPECT_FALSE(read());
    auto const records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, kWrong + " json is empty");
    EXPECT_EQ(records[0].level, 0);
    EXPECT_EQ(tavrin_option_t::Serial(), "");
    EXPECT_FALSE(QDir(client).exists());
    EXPECT_EQ(server->requests().size(), 1u);
}

// --- the installation identifier --------------------------------------------

struct id_case {
    const char* name;
    QJsonValue id;  // Undefined: member missing
    // True where the served value is missing, not a string, empty or made of blanks only. Blanks
    // around other characters do not count: " 0123abcd " is kept as it stands.
    bool generates;
};

void PrintTo(id_case const& c, std::ostream* os) { *os << c.name; }

class client_identifier : public client_fixture, public ::testing::WithParamInterface<id_case> {};

TEST_P(client_identifier, kept_or_generated_and_saved) {
    id_case const& c = GetParam();
    QJsonObject const doc = realisticDocument(client, c.id);
    serve(doc);
    config_log_capture_t capture(kSource);
    ASSERT_TRUE(read());
    auto const lines = capture.of("check_HTTP_InstallationId");
    auto const requests = server->requests();
    QJsonObject const file = readJson(clientFile());
    QJsonObject const serverComunication = doc["static"].toObject()["tavrin"].toObject()["comunication"].toObject();

    if (!c.generates) {
        EXPECT_EQ(tavrin_option_t::InstallationId(), c.id.toString()) << "used unchanged, blanks included";
        EXPECT_TRUE(lines.empty());
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(file, serverComunication) << "client file holds the server's object unchanged";
        return;
    }

    QString const id = tavrin_option_t::InstallationId();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch()) << id.toStdString();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Generate new installation_id");
    EXPECT_EQ(lines[0].level, 6);
    EXPECT_EQ(lines[1].message, "Save new instalaltion_id in config server: " + id);
    EXPECT_EQ(lines[1].level, 6);

    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["method"].toString(), "PUT");
    EXPECT_EQ(requests[1]["path"].toString(), "/installation/installation_id");
    EXPECT_EQ(requests[1]["query"].toString(), "runtriggers=true");
    EXPECT_EQ(requests[1]["body"].toString(), "\"" + id + "\"") << "the body is the identifier as a JSON string";
    // Python's json module parsed the body and stored it.
    EXPECT_EQ(server->document()["installation"].toObject()["installation_id"].toString(), id);

    QJsonObject expected = serverComunication;
    QJsonObject global = expected["global"].toObject();
    global["installation_id"] = id;
    expected["global"] = global;
    EXPECT_EQ(file, expected);
}

INSTANTIATE_TEST_SUITE_P(identifiers, client_identifier,
    ::testing::Values(id_case{"present", QJsonValue("0123abcd"), false},
        id_case{"surrounding_blanks", QJsonValue(" 0123abcd "), false},
        id_case{"missing", QJsonValue(QJsonValue::Undefined), true}, id_case{"empty", QJsonValue(""), true},
        id_case{"blanks_only", QJsonValue(" \t "), true}, id_case{"not_a_string", QJsonValue(42), true}),
    [](::testing::TestParamInfo<id_case> const& i) { return std::string(i.param.name); });

// --- the client folder and file ---------------------------------------------

struct folder_case {
    const char* name;
    const char* platform;
    const char* folder;  // below the temporary folder
    // Mode the client file must have after the reading: 0644 for "linux" and "android_embedded",
    // 0640 for "windows". The modes expected of the two folders do not depend on the platform.
    int fileMode;
};

void PrintTo(folder_case const& c, std::ostream* os) { *os << c.name; }

class client_folder : public client_fixture, public ::testing::WithParamInterface<folder_case> {};

// The explicit chmod makes the mode 0600 whatever the umask is. The ASSERT macros return without a
// value, so helpers using them have to return void.
void writeSecret(QString const& path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("secret\n");
    f.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
}

// The folder, its config and the file become readable; everything else
// below the folder keeps its mode.
TEST_P(client_folder, content_and_modes) {
    folder_case const& c = GetParam();
    // Replaces the options made by SetUp() for "linux"; it has to come before the reading, which
    // picks the file mode by platform.
    tavrin_option_t::createInstance(c.platform, "1", "b", "c", "t");
    client = tmp.filePath(QString::fromUtf8(c.folder));
    ASSERT_TRUE(QDir().mkpath(client + "/config/sub"));
    // Starting from 0700 means that the 0755 expected later can only come from the reading, and
    // that a change reaching down into "sub" shows.
    for (QString const& p : {client, client + "/config", client + "/config/sub"})
        ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), 0700), 0);
    for (QString const& p : {client + "/key.pem", client + "/config/token", client + "/config/sub/secret"})
        writeSecret(p);
    serve(realisticDocument(client, "id-1"));

    config_log_capture_t capture(kSource);
    ASSERT_TRUE(read());
    auto const lines = capture.of("generate_HTTP_ClientFileConfig");
    ASSERT_EQ(lines.size(), 1u);
    // Built from the folder as served, so the "client/" row expects two slashes in a row before
    // "config".
    EXPECT_EQ(lines[0].message, "Save client configuration file to: " + client + "/config/comunication.json");
    EXPECT_EQ(lines[0].level, 4);

    EXPECT_EQ(readJson(clientFile())["zeroconf"].toObject()["name"].toString(), "panel");
    EXPECT_EQ(modeOf(clientFile()), c.fileMode);
    EXPECT_EQ(modeOf(client), 0755);
    EXPECT_EQ(modeOf(client + "/config"), 0755);
    EXPECT_EQ(modeOf(client + "/config/sub"), 0700) << "nothing below the folder but config and the file changes";
    for (QString const& p : {client + "/key.pem", client + "/config/token", client + "/config/sub/secret"})
        EXPECT_EQ(modeOf(p), 0600) << p.toStdString();
}

INSTANTIATE_TEST_SUITE_P(folders, client_folder,
    ::testing::Values(folder_case{"linux", "linux", "client", 0644},
        folder_case{"android_embedded", "android_embedded", "client", 0644},
        folder_case{"other_platform_keeps_write_mode", "windows", "client", 0640},
        folder_case{"blank_in_name", "linux", "client folder", 0644},
        folder_case{"name_begins_with_hyphen", "linux", "-client", 0644},
        folder_case{"name_looks_like_chmod_option", "linux", "-R", 0644},
        folder_case{"trailing_slash", "linux", "client/", 0644}),
    [](::testing::TestParamInfo<folder_case> const& i) { return std::string(i.param.name); });

// --- client folders that are refused -----------------------------------------

struct refused_folder_case {
    const char* name;
    // Prepares the temporary folder and returns the client folder to serve.
    std::function<QString(QString const& tmp)> make;
};

void PrintTo(refused_folder_case const& c, std::ostream* os) { *os << c.name; }

class client_folder_refused : public client_fixture, public ::testing::WithParamInterface<refused_folder_case> {};

// symlink() does not ask whether the target exists, so a link to a file still to be made is
// possible.
void makeLink(QString const& target, QString const& link) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

// Every row has a 0700 folder "victim" with a 0600 file, which the client
// folder may lead to: it keeps its modes and gets nothing written into it.
TEST_P(client_folder_refused, level_2_line_nothing_written_reading_succeeds) {
    QString const victim = tmp.filePath("victim");
    ASSERT_TRUE(QDir().mkpath(victim + "/config"));
    writeSecret(victim + "/secret");
    ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(victim + "/config").constData(), 0700), 0);
    // Makes "victim" and "./victim" lead to the prepared folder. From another working folder they
    // would name nothing, and the checks on its content would prove nothing.
    ASSERT_TRUE(QDir::setCurrent(tmp.path()));
    client = GetParam().make(tmp.path());
    serve(realisticDocument(client, "id-1"));

    config_log_capture_t capture(kSource);
    // A refused folder does not fail the reading: it returns true and the identifier is still
    // taken over.
    ASSERT_TRUE(read());
    auto const lines = capture.of("generate_HTTP_ClientFileConfig");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_TRUE(lines[0].message.startsWith("Client folder refused (")) << lines[0].message.toStdString();
    EXPECT_TRUE(lines[0].message.endsWith(client)) << lines[0].message.toStdString();
    EXPECT_EQ(tavrin_option_t::InstallationId(), "id-1");

    EXPECT_EQ(modeOf(victim), 0700);
    EXPECT_EQ(modeOf(victim + "/config"), 0700);
    EXPECT_EQ(modeOf(victim + "/secret"), 0600);
    // The linked config and the linked file both lead here, so an empty listing shows that nothing
    // was written through a link.
    EXPECT_EQ(QDir(victim + "/config").entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{});
    // exists() follows links, so in the "symlinked_file" row the link alone gives false until
    // something writes its target.
    EXPECT_FALSE(QFile::exists(tmp.filePath("client/config/comunication.json")));
    EXPECT_FALSE(QFile::exists(tmp.filePath("config"))) << "nothing made in the working folder";
}

INSTANTIATE_TEST_SUITE_P(folders, client_folder_refused,
    ::testing::Values(refused_folder_case{"relative", [](QString const&) { return QStringLiteral("victim"); }},
        refused_folder_case{"relative_dot", [](QString const&) { return QStringLiteral("./victim"); }},
        refused_folder_case{"dot_dot",
            [](QString const& t) {
                EXPECT_TRUE(QDir().mkpath(t + "/client"));
                return t + "/client/../victim";
            }},
        refused_folder_case{"symlinked_folder",
            [](QString const& t) {
                makeLink(t + "/victim", t + "/client");
                return t + "/client";
            }},
        refused_folder_case{"symlinked_folder_trailing_slash",
            [](QString const& t) {
                makeLink(t + "/victim", t + "/client");
                return t + "/client/";
            }},
        refused_folder_case{"symlinked_config",
            [](QString const& t) {
                EXPECT_TRUE(QDir().mkpath(t + "/client"));
                makeLink(t + "/victim/config", t + "/client/config");
                return t + "/client";
            }},
        refused_folder_case{"symlinked_file",
            [](QString const& t) {
                EXPECT_TRUE(QDir().mkpath(t + "/client/config"));
                makeLink(t + "/victim/config/comunication.json", t + "/client/config/comunication.json");
                return t + "/client";
            }}),
    [](::testing::TestParamInfo<refused_folder_case> const& i) { return std::string(i.param.name); });

TEST_F(client_fixture, missing_config_folder_is_created) {
    // None of "client", "deep", "er" and "config" exists yet, so the whole chain has to be made.
    serve(realisticDocument(client + "/deep/er", "id-1"));
    ASSERT_TRUE(read());
    EXPECT_TRUE(QFile::exists(client + "/deep/er/config/comunication.json"));
    EXPECT_EQ(modeOf(client + "/deep/er/config"), 0755);
}

TEST_F(client_fixture, no_comunication_object_gives_an_empty_file_object) {
    QJsonObject doc = realisticDocument(client, "id-1");
    QJsonObject st = doc["static"].toObject(), tv = st["tavrin"].toObject();
    tv.remove("comunication");
    st["tavrin"] = tv, doc["static"] = st;
    serve(doc);
    ASSERT_TRUE(read());
    // Opened here and not through readJson(), which gives an empty object for a missing file as
    // well and would let the test pass without one.
    QFile f(clientFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QJsonDocument const file = QJsonDocument::fromJson(f.readAll());
    EXPECT_TRUE(file.isObject());
    EXPECT_TRUE(file.object().isEmpty());
}

TEST_F(client_fixture, unwritable_client_file_is_logged_and_reading_succeeds) {
    // A folder where the file should be: it can be neither replaced nor written.
    ASSERT_TRUE(QDir().mkpath(clientFile()));
    serve(realisticDocument(client, "id-1"));
    config_log_capture_t capture(kSource);
    ASSERT_TRUE(read());
    auto const lines = capture.of("generate_HTTP_ClientFileConfig");
    // The second line is the one reporting the failure and must name the file; the text of the
    // first is left open.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, 2);
    EXPECT_TRUE(lines[1].message.contains(clientFile())) << lines[1].message.toStdString();
    EXPECT_EQ(tavrin_option_t::InstallationId(), "id-1");
}

TEST_F(client_fixture, no_client_folder_writes_nothing_at_the_root) {
    // An empty folder name joined with "/config/comunication.json" would be an absolute path at
    // the root of the file system. One level 2 line is expected instead of a write.
    serve(realisticDocument("", "id-1"));
    config_log_capture_t capture(kSource);
    ASSERT_TRUE(read());
    auto const lines = capture.of("generate_HTTP_ClientFileConfig");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
}

// --- a new identifier that cannot be saved ends the process -------------------

TEST_F(client_fixture, failing_put_ends_the_process_with_a_failure_status) {
    serve(realisticDocument(client, ""), "putfail");
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral(CONFIG_HELPER), {"linux"});
    ASSERT_TRUE(child.waitForFinished(30000));
    QString const out = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), EXIT_FAILURE) << out.toStdString();
    EXPECT_TRUE(out.contains("LOG 0 check_HTTP_InstallationId Unable to genarate installation id ..."))
        << out.toStdString();
    EXPECT_FALSE(out.contains("RESULT")) << "read_configuration must not return";
    EXPECT_FALSE(QFile::exists(clientFile()));
    auto const requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["method"].toString(), "PUT");
}

// Same document and helper with a working PUT, so the failure status in the test before is down to
// the PUT and not to the helper.
TEST_F(client_fixture, helper_reports_success_with_status_0) {
    serve(realisticDocument(client, ""));
    QProcess child;
    child.start(QStringLiteral(CONFIG_HELPER), {"linux"});
    ASSERT_TRUE(child.waitForFinished(30000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
    EXPECT_TRUE(QFile::exists(clientFile()));
}

}  // namespace
