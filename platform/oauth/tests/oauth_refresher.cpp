// Asks a token source of a database file for a token, as another process
// of the host would: prints "ok <token>" or "fail <value> <message>".
//   oauth_refresher <database> <ca-file> [force]
#include "classlogs.h"
#include "oauth_token_source_t.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList const a = app.arguments();
    if (a.size() < 3) return 2;
    utility::logs::log_config_t quiet;
    quiet.stdoutEnabled = false;  // standard output carries the answer only
    utility::logs::classlogs::getInstance()->configure(quiet);
    oauth_token_source_t source(a[1], a[2]);
    smtp_token_source_t::token_t const t = source.accessToken(a.size() > 3 && a[3] == "force");
    if (t.ok)
        std::printf("ok %s\n", qPrintable(t.bearer));
    else
        std::printf("fail %d %s\n", t.errorValue, qPrintable(t.message));
    return t.ok ? 0 : 1;
}
