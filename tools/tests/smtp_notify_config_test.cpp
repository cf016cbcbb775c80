// smtp-notify config read against tests/config_server.py on the fixed port
// 127.0.0.1:4321 (ctest lock config_server_4321).

#include "config_server_process_t.h"
#include "tool_fixture_t.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

QJsonObject document(QString const& clientFolder) {
    return QJsonObject{{"installation", QJsonObject{{"installation_id", "inst-42"}, {"master", "SN-0001"}}},
        {"static", QJsonObject{{"drdconf", QJsonObject{{"serial", "SN-0001"}}},
                       {"device", QJsonObject{{"product_name", "Panel 7"}}},
                       {"tavrin", QJsonObject{{"comunication",
                                                  QJsonObject{{"global", QJsonObject{{"installation_id", "inst-42"}}}}},
                                      {"paths", QJsonObject{{"client_communication", clientFolder}}}}}}}};
}

}  // namespace

TEST_F(tool_fixture_t, config_read_prints_the_banner_of_the_document) {
    config_server_process_t server(document(home.filePath("client")), 4321);
    // The tool must not start before the server answers, or the test would fail for the wrong
    // reason.
    ASSERT_TRUE(server.waitReady());
    tool_result_t const r = run({"config", "read"});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Product name: Panel 7")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Installation id: inst-42"));
    EXPECT_TRUE(r.out.contains("Serial device: SN-0001"));
    EXPECT_TRUE(r.out.contains("Url config server: http://127.0.0.1:4321/"));
    // The path joins the client folder named in the document with the tool's own subfolder, which
    // shows that the served value was used.
    EXPECT_TRUE(QFile::exists(home.filePath("client/config/comunication.json")));
}

TEST_F(tool_fixture_t, config_read_without_a_usable_answer_exits_1) {
    config_server_process_t server(QJsonDocument(document(home.filePath("client"))).toJson(), 4321, "status500");
    ASSERT_TRUE(server.waitReady());
    tool_result_t const r = run({"config", "read"});
    EXPECT_EQ(r.status, 1);
    // Matches the tool's message letter by letter, spelling included; both must change together.
    EXPECT_TRUE(r.err.contains("wrong reponse")) << r.err.toStdString();
    // An empty value shows that nothing of the served document, such as "inst-42", reached the
    // options.
    EXPECT_TRUE(r.out.contains("Installation id: \n")) << "banner of the unchanged options";
}
