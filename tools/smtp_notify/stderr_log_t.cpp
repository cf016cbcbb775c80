/*
 * Registers an observer with the process-wide log that writes records up to a chosen level to
 * standard error, and removes it on destruction.
 */
#include "stderr_log_t.h"

#include "classlogs.h"
#include "output_escape_t.h"

#include <QByteArray>

#include <cstdio>
#include <mutex>

namespace {

std::mutex writeMutex;

}  // namespace

stderr_log_t::stderr_log_t(int maxLevel) {
    observer_ = utility::logs::classlogs::getInstance()->addObserver([maxLevel](utility::logs::record_t const& r) {
        if (r.level > maxLevel) return;
        QByteArray const line = QByteArray::number(r.level) + '\t' + output_escape_t::field(r.function) + '\t' +
                                output_escape_t::field(r.message) + '\n';
        // Held across write and flush, so lines from two threads cannot mix; the line is built
        // before locking.
        std::lock_guard<std::mutex> lock(writeMutex);
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
    });
}

stderr_log_t::~stderr_log_t() { utility::logs::classlogs::getInstance()->removeObserver(observer_); }
