// The waits deliver the calling thread's events, so the tests run with an
// application object on the main thread.
#include "utility_t.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // As a helper of the file tests, run as another user: one writeToFile.
    if (argc == 3 && std::strcmp(argv[1], "--write-to-file") == 0)
        return utility::utility_t::writeToFile(QString::fromLocal8Bit(argv[2]), QJsonObject{{"by", "helper"}}) ? 0 : 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
