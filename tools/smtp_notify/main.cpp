// smtp-notify: a host of the library for shells, scripts and installers.
#include "notify_tool_t.h"

#include "classlogs.h"

#include <QCoreApplication>

#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

// The tool holds the SMTP password in memory (serve for as long as it runs):
// it must never end up in a core file, nor be read by a debugger attached
// by another process of the same user.
void disableCoreDumps() {
    struct rlimit const none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
#ifdef __linux__
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace

int main(int argc, char* argv[]) {
    disableCoreDumps();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("smtp-notify"));
    int const status = notify_tool_t(app.arguments().mid(1)).run();
    utility::logs::classlogs::getInstance()->flush();
    return status;
}
