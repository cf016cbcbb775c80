#include "stderr_log_t.h"

#include "classlogs.h"

#include <QByteArray>

#include <cstdio>
#include <mutex>

namespace {

std::mutex writeMutex;

QByteArray escaped(QString const& text) {
    QByteArray out;
    QByteArray const utf8 = text.toUtf8();
    out.reserve(utf8.size());
    for (char c : utf8) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

stderr_log_t::stderr_log_t(int maxLevel) {
    observer_ = utility::logs::classlogs::getInstance()->addObserver([maxLevel](utility::logs::record_t const& r) {
        if (r.level > maxLevel) return;
        QByteArray const line =
            QByteArray::number(r.level) + '\t' + escaped(r.function) + '\t' + escaped(r.message) + '\n';
        std::lock_guard<std::mutex> lock(writeMutex);
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
    });
}

stderr_log_t::~stderr_log_t() { utility::logs::classlogs::getInstance()->removeObserver(observer_); }
