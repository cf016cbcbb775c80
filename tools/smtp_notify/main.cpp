// smtp-notify: a host of the library for shells, scripts and installers.
#include "notify_tool_t.h"

#include "classlogs.h"

#include <QCoreApplication>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("smtp-notify"));
    int const status = notify_tool_t(app.arguments().mid(1)).run();
    utility::logs::classlogs::getInstance()->flush();
    return status;
}
