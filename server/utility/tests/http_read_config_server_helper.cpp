// Child process for the tests: creates the options for the platform given as
// the first argument, runs read_configuration() once against the
// configuration server and reports on standard output. Exit status 0 when
// the reading returned true, 3 when false; any other status comes from the
// client ending the process.

#include "classlogs.h"
#include "http_read_config_server_t.h"
#include "tavrin_option_t.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString const platform = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("linux");
    utility::logs::classlogs::getInstance()->addObserver([](utility::logs::record_t const& r) {
        std::printf("LOG %d %s %s\n", r.level, qPrintable(r.function), qPrintable(r.message));
        std::fflush(stdout);
    });
    utility::tavrin_option_t::createInstance(platform, "1", "b", "c", "t");
    bool const ok = utility::http_read_config_server_t::getInstance()->read_configuration();
    std::printf("RESULT %d\n", ok ? 1 : 0);
    std::fflush(stdout);
    return ok ? 0 : 3;
}
