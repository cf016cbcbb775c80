#pragma once
// Collects the log records that utility_t.cpp writes while it is alive.

#include "classlogs.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <vector>

class utility_log_capture_t {
public:
    utility_log_capture_t() {
        id_ = utility::logs::classlogs::getInstance()->addObserver([this](utility::logs::record_t const& r) {
            if (!r.file.endsWith(QLatin1String("server/utility/utility_t.cpp"))) return;
            QMutexLocker lock(&mutex_);
            records_.push_back(r);
        });
    }
    ~utility_log_capture_t() { utility::logs::classlogs::getInstance()->removeObserver(id_); }

    std::vector<utility::logs::record_t> records() const {
        QMutexLocker lock(&mutex_);
        return records_;
    }
    QStringList messages() const {
        QStringList out;
        for (auto const& r : records()) out << r.message;
        return out;
    }
    void clear() {
        QMutexLocker lock(&mutex_);
        records_.clear();
    }

    // The observer holds this, so a copy would receive no records and would remove the original's
    // observer when destroyed.
    utility_log_capture_t(utility_log_capture_t const&) = delete;
    utility_log_capture_t& operator=(utility_log_capture_t const&) = delete;

private:
    int id_ = 0;
    mutable QMutex mutex_;
    std::vector<utility::logs::record_t> records_;
};
