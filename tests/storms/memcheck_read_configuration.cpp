// Driver for valgrind memcheck: read_configuration() against the local
// configuration server on 127.0.0.1:4321, including the identifier it
// generates and saves and the client file it writes.
#include "config_server_process_t.h"
#include "http_read_config_server_t.h"
#include "tavrin_option_t.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

// Serves a small document, reads it twice through the same reader interface and checks that the
// client file exists afterwards. The server must be ready before the first read, otherwise the
// status is 2. Status 0 needs both reads to succeed and the file to be there; anything else gives
// 1.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    QString const client = tmp.filePath(QStringLiteral("client"));
    // Neither installation nor comunication.global has an installation_id, which is what makes the
    // first read take the path that generates one.
    QJsonObject const document{{"installation", QJsonObject{{"master", "SN-0001"}}},
        {"static", QJsonObject{{"drdconf", QJsonObject{{"serial", "SN-0001"}}},
                       {"device", QJsonObject{{"product_name", "Panel 7"}}},
                       {"tavrin", QJsonObject{{"comunication", QJsonObject{{"global", QJsonObject{}}}},
                                      {"paths", QJsonObject{{"client_communication", client}}}}}}}};
    config_server_process_t server(QJsonDocument(document).toJson(), 4321);
    if (!server.waitReady(30000)) return 2;
    utility::tavrin_option_t::createInstance("linux", "1", "b", "c", "t");
    bool const first = utility::http_read_config_server_t::createInstance()->read_configuration();
    // Runs even when the first read failed, so the printed line reports both results. The server
    // reads its document anew for each GET, so this read sees whatever the first one saved.
    bool const again = utility::http_read_config_server_t::getInstance()->read_configuration();
    bool const written = QFile::exists(client + QStringLiteral("/config/comunication.json"));
    std::printf("read %d, again %d, client file %d\n", first, again, written);
    return first && again && written ? 0 : 1;
}
