#pragma once
// Collects the log records written from one source file while it is alive.

#include "classlogs.h"

#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <vector>

class config_log_capture_t {
public:
    // fileSuffix: e.g. "server/utility/tavrin_option_t.cpp"
    explicit config_log_capture_t(QString fileSuffix) : suffix_(std::move(fileSuffix)) {
        id_ = utility::logs::classlogs::getInstance()->addObserver([this](utility::logs::record_t const& r) {
            if (!r.file.endsWith(suffix_)) return;
            QMutexLocker lock(&mutex_);
            records_.push_back(r);
        });
    }
    ~config_log_capture_t() { utility::logs::classlogs::getInstance()->removeObserver(id_); }

    std::vector<utility::logs::record_t> records() const {
        QMutexLocker lock(&mutex_);
        return records_;
    }
    // The records whose function name is the one given.
    std::vector<utility::logs::record_t> of(QString const& function) const {
        std::vector<utility::logs::record_t> out;
        for (auto const& r : records())
            if (r.function == function) out.push_back(r);
        return out;
    }
    void clear() {
        QMutexLocker lock(&mutex_);
        records_.clear();
    }

    config_log_capture_t(config_log_capture_t const&) = delete;
    config_log_capture_t& operator=(config_log_capture_t const&) = delete;

private:
    QString suffix_;
    int id_ = 0;
    mutable QMutex mutex_;
    std::vector<utility::logs::record_t> records_;
};
