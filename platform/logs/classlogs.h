#pragma once
// The process-wide logger.
//
// Concurrency: every member function may be called from any thread at any
// time. log_asynch() never throws and never waits for I/O: records are
// formatted on the caller's thread and written by one background thread.

#include "logs_export.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <memory>

namespace utility {
namespace logs {

// 0 is the most severe level, 6 the most verbose. A sink writes a record
// when the record's level is at most the sink's threshold.
enum LogLevel : int {
    Fatal = 0,
    Critical = 1,
    Error = 2,
    Warning = 3,
    Info = 4,
    Debug = 5,
    Trace = 6,
};

// One record as handed to log_asynch(), for observers.
struct LIBSMTP_LOGS_EXPORT record_t {
    QString message;
    int level = 0;
    QString function;
    QString file;
    unsigned line = 0;
};

struct log_config_t {
    unsigned levelStd = 4;      // threshold of the standard-output sink
    unsigned levelFile = 5;     // threshold of the file sink
    unsigned sizeMB = 25;       // size of one log file before it rotates
    std::size_t sizeBytes = 0;  // when not 0, replaces sizeMB (for small devices and tests)
    unsigned rotate = 5;        // rotated files kept beside the current one
    QString fileName;           // without folder; ".log" is appended. Empty: no file sink.
                                // Files are created mode 0640 (and given it), whatever the umask
    QString folder;             // created mode 0750 when missing (parents too). Empty: no file sink
    bool stdoutEnabled = true;
};

class LIBSMTP_LOGS_EXPORT classlogs {
public:
    // The logger exists from the first call until the process ends; it is
    // never destroyed before static destruction, so logging from other
    // static destructors is safe (such records go to observers only).
    static classlogs* getInstance();

    // Records one line. The line shows the time to the millisecond, the
    // level, the function, file:line and the message; line breaks in the
    // message are written as "\n" so a record stays one line.
    // Observers are called first, synchronously, in the order they were
    // added, on the calling thread, whatever the thresholds.
    void log_asynch(QString const& message, LogLevel level, QString const& function, const char* file, unsigned line);

    // Replaces the sinks. Safe while other threads log: records logged
    // before the call go to the old sinks, later ones to the new.
    // Returns false (and keeps only the standard-output sink) when the
    // log folder cannot be created or the file cannot be opened.
    bool configure(log_config_t const& config);
    log_config_t config() const;

    // Writes everything queued so far and waits until it is written.
    void flush();

    // An observer sees every record logged after addObserver() returned
    // and none after removeObserver() returned. An observer must not call
    // addObserver(), removeObserver() or log_asynch() itself.
    int addObserver(std::function<void(record_t const&)> observer);
    void removeObserver(int id);

    classlogs(classlogs const&) = delete;
    classlogs& operator=(classlogs const&) = delete;

private:
    classlogs();
    ~classlogs();
    struct impl_t;
    std::unique_ptr<impl_t> d;
};

}  // namespace logs
}  // namespace utility
