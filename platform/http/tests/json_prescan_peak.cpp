// Reads a file and hands it to the JSON pre-scan, for measuring the peak
// memory of an outside text with /usr/bin/time -v:
//   json_prescan_peak read|prescan|http|unbounded <file>
// read: only reads the file (the base line); prescan: json_prescan_t::parse;
// http: an HTTP answer of that body (httpresponse_t); unbounded: the scan
// without a depth bound before Qt, as it was before the bound. Prints
// "refused" or "parsed".
#include "httpresponse_t.h"
#include "json_prescan_t.h"

#include <QFile>

#include <climits>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    QFile f(QString::fromLocal8Bit(argv[2]));
    if (!f.open(QIODevice::ReadOnly)) return 2;
    QByteArray const text = f.readAll();
    bool parsed = false;
    if (std::strcmp(argv[1], "read") == 0) {
        parsed = !text.isEmpty();
    } else if (std::strcmp(argv[1], "prescan") == 0) {
        QJsonParseError error{};
        parsed = !json_prescan_t::parse(text, &error).isNull();
    } else if (std::strcmp(argv[1], "http") == 0) {
        parsed = !httpresponse_t(httpresponse_t::NoError, 200, QString(), text).getData().isUndefined();
    } else if (std::strcmp(argv[1], "unbounded") == 0) {
        QJsonParseError error{};
        parsed = !json_prescan_t::parse(text, &error, -1, INT_MAX).isNull();
    } else {
        return 2;
    }
    std::puts(parsed ? "parsed" : "refused");
    return 0;
}
