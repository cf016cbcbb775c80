// A Qt core application in its event loop on one thread, doing nothing:
// the floor bench_memory measures against. Built twice: with Qt alone
// (memory_bare_app) and linked with every library of ours (memory_libs_app,
// which loads them and their dependencies without creating anything).
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTimer::singleShot(0, [] { std::fprintf(stderr, "ready\n"); });
    return app.exec();
}
