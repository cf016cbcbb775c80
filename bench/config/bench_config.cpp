// read_configuration() end to end against the local configuration server
// (tests/config_server.py on 127.0.0.1:4321), and how its time divides
// between the HTTP exchange, the JSON work, the file write and the chmod runs.
//
//   bench_config [runs]     (default 50; the port 4321 must be free)

#include "classlogs.h"
#include "config_server_process_t.h"
#include "http_read_config_server_t.h"
#include "http_t.h"
#include "tavrin_option_t.h"
#include "type_path_cnf_server_t.h"
#include "utility_t.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// The configuration the server hands out. The identifier stands in two places, under installation
// and under static/tavrin/comunication/global, and both get the same id; an empty id is the case
// reported as "identifier generated+PUT". client becomes the client_communication path, which
// keeps the files in the temporary folder.
QJsonObject document(QString const& client, QString const& id) {
    QJsonArray devices;
    // The devices give the body a realistic bulk: 200 entries over 20 room topics, with every
    // third one, from 0 on, disabled.
    for (int i = 0; i < 200; ++i)
        devices.append(QJsonObject{{"id", i}, {"name", QStringLiteral("device %1").arg(i)},
            {"topic", QStringLiteral("home/room%1/light").arg(i % 20)}, {"enabled", i % 3 != 0}});
    return QJsonObject{
        {"installation", QJsonObject{{"installation_id", id}, {"master", "SN-1"}, {"mqtt_devices", devices}}},
        {"static",
            QJsonObject{{"drdconf", QJsonObject{{"serial", "SN-1"}}},
                {"device", QJsonObject{{"product_name", "Panel 7"}}},
                {"tavrin",
                    QJsonObject{
                        {"comunication", QJsonObject{{"global", QJsonObject{{"installation_id", id}, {"port", 8443}}}}},
                        {"paths", QJsonObject{{"logs", "/tmp/l"}, {"plugins", "/tmp/p"},
                                      {"cacerts", QJsonArray{"/a.pem", "/b.pem"}}, {"client_communication", client}}},
                        {"urls", QJsonObject{{"cloud_service", "https://c.invalid/"}}}}}}}};
}

// Takes a copy because sorting reorders it. With an even count it returns the upper of the two
// middle values: for 50 runs v[25], the 26th smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Wall-clock time in milliseconds, so waiting for the server or for a child process counts as
// well.
double timeIt(std::function<void()> const& f) {
    QElapsedTimer t;
    t.start();
    f();
    return t.nsecsElapsed() / 1e6;
}

// ms must not be empty, since the iterators of the minimum and maximum are dereferenced.
void report(char const* what, std::vector<double> const& ms) {
    std::printf("%-44s median %8.3f ms  (min %.3f, max %.3f, n=%zu)\n", what, median(ms),
        *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // atoi gives 0 for text that is no number; raising it to 1 ensures that every vector has a
    // sample for report().
    int const runs = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
    utility::logs::log_config_t quiet;
    // Keeps log lines out of the printed table and their output out of the measured times.
    quiet.stdoutEnabled = false;
    utility::logs::classlogs::getInstance()->configure(quiet);

    QTemporaryDir tmp;
    QString const client = tmp.filePath("client");
    QJsonObject const withId = document(client, "0123456789abcdef0123456789abcdef");
    config_server_process_t server(withId, 4321);
    if (!server.waitReady()) {
        std::fprintf(stderr, "configuration server did not start on 4321\n");
        return 1;
    }
    std::printf("document: %d bytes\n", int(QJsonDocument(withId).toJson(QJsonDocument::Compact).size()));

    utility::tavrin_option_t::createInstance("linux", "1", "b", "c", "t");
    auto* reader = utility::http_read_config_server_t::createInstance();
    reader->read_configuration();  // warm-up: folder created

    std::vector<double> e2e, e2ePut, get, json, write, chmodR, chmodF;
    // Must come before the loop below, which replaces the server's document: here the identifier
    // is still present.
    for (int i = 0; i < runs; ++i) e2e.push_back(timeIt([&] { reader->read_configuration(); }));
    for (int i = 0; i < runs; ++i) {
        // Outside the timed call and repeated before each run, so that every run meets an empty
        // identifier and not what the run before left on the server.
        server.setDocument(document(client, ""));
        e2ePut.push_back(timeIt([&] { reader->read_configuration(); }));
    }

    http_t http(utility::cnfserver::base, false);
    QByteArray body;
    // The last response stays in body and is the input of the JSON runs below, so this loop has to
    // precede them.
    for (int i = 0; i < runs; ++i) get.push_back(timeIt([&] { body = http.get("").getBody(); }));

    using P = utility::cnfserver::statics_o::tavrin_o::paths_o;
    for (int i = 0; i < runs; ++i)
        json.push_back(timeIt([&] {
            // Parse as the response does, read the members, update the identifier twice.
            QJsonObject o = QJsonDocument::fromJson(body).object();
            // The values found are dropped; only the time of walking the paths matters.
            for (QString const& p : {P::logs.toString(), P::plugins.toString(), P::client_communication.toString(),
                     utility::cnfserver::installation_o::master.toString(),
                     utility::cnfserver::installation_o::installation_id.toString()})
                utility::utility_t::getJsonObjValue(o, p);
            // The updates work on a document built anew in each run, so body stays as received and
            // every run does the same work.
            QJsonDocument d(o);
            utility::utility_t::updateJsonValue(d, utility::cnfserver::installation_o::installation_id.toString(), "x");
            utility::utility_t::updateJsonValue(
                d, utility::cnfserver::statics_o::tavrin_o::comunication_o::global_o::installation_id.toString(), "x");
        }));
    QJsonObject const comunication = withId["static"].toObject()["tavrin"].toObject()["comunication"].toObject();
    // Rewrites the same file each time, in the folder the warm-up call created.
    for (int i = 0; i < runs; ++i)
        write.push_back(
            timeIt([&] { utility::utility_t::writeToFile(client + "/config/comunication.json", comunication); }));
    // Starts the chmod program, so the figure is mostly the cost of a process and the wait for it.
    // Inside main the name hides the system function chmod().
    auto chmod = [](QStringList args) {
        QProcess p;
        p.start("chmod", args);
        p.waitForFinished(30000);
    };
    for (int i = 0; i < runs; ++i) {
        // The order gives both commands a mode to change in each run: -R sets the file to 755, the
        // next command sets it back to 644. The "--" ends the options, so a path can't be taken
        // for one.
        chmodR.push_back(timeIt([&] { chmod({"-R", "755", "--", client}); }));
        chmodF.push_back(timeIt([&] { chmod({"644", "--", client + "/config/comunication.json"}); }));
    }

    report("read_configuration, identifier present", e2e);
    report("read_configuration, identifier generated+PUT", e2ePut);
    // The indented rows are the parts, each measured by itself; they need not add up to the first
    // two rows.
    report("  HTTP GET exchange (http_t::get)", get);
    report("  JSON parse + path reads + 2 updates", json);
    report("  client file write (writeToFile)", write);
    report("  chmod -R 755 folder", chmodR);
    report("  chmod 644 file", chmodF);
    return 0;
}
