// Logs N records to a file sink and returns from main without flushing:
// the logger must still write every record before the process ends.
#include "classlogs.h"

#include <QString>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    utility::logs::log_config_t config;
    config.folder = QString::fromLocal8Bit(argv[1]);
    config.fileName = QString::fromLocal8Bit(argv[2]);
    config.levelFile = 6;
    config.stdoutEnabled = false;
    auto* logs = utility::logs::classlogs::getInstance();
    if (!logs->configure(config)) return 3;
    int const count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i)
        logs->log_asynch(
            QStringLiteral("record %1").arg(i), utility::logs::Info, QStringLiteral("main"), __FILE__, __LINE__);
    return 0;
}
