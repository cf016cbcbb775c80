#include "classlogs.h"

#include <spdlog/spdlog.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace utility {
namespace logs {

namespace {

// Counts the flushes the background thread has carried out, so that
// flush() can wait for the ones it asked for.
class counting_sink_t final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit counting_sink_t(spdlog::sink_ptr inner) : inner_(std::move(inner)) {}

    void wait_flushed(unsigned long long target) {
        std::unique_lock<std::mutex> lock(wait_mutex_);
        wait_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return flushed_ >= target; });
    }
    unsigned long long next_target() { return ++requested_; }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
        inner_->log(msg);
        // Failures reach the disk at once, in case the process dies next.
        if (msg.level >= spdlog::level::err) inner_->flush();
    }
    void flush_() override {
        inner_->flush();
        std::lock_guard<std::mutex> lock(wait_mutex_);
        ++flushed_;
        wait_cv_.notify_all();
    }

private:
    spdlog::sink_ptr inner_;
    std::mutex wait_mutex_;
    std::condition_variable wait_cv_;
    unsigned long long flushed_ = 0;
    std::atomic<unsigned long long> requested_{0};
};

struct output_t {
    std::shared_ptr<spdlog::async_logger> logger;
    std::shared_ptr<counting_sink_t> sink;
    unsigned threshold = 0;
};

const char* level_name(int level) {
    static const char* names[] = {"FATAL", "CRIT", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    return (level >= 0 && level <= 6) ? names[level] : "LEVEL?";
}

spdlog::level::level_enum spd_level(int level) {
    switch (level) {
    case 0:
    case 1: return spdlog::level::critical;
    case 2: return spdlog::level::err;
    case 3: return spdlog::level::warn;
    case 4: return spdlog::level::info;
    case 5: return spdlog::level::debug;
    default: return spdlog::level::trace;
    }
}

std::string escape_breaks(QString const& text) {
    std::string out;
    QByteArray const utf8 = text.toUtf8();
    out.reserve(static_cast<std::size_t>(utf8.size()));
    for (char c : utf8) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

void flush_at_exit() { classlogs::getInstance()->flush(); }

// Log files are readable by the owner's group and nobody else, whatever the
// process's umask: created with the mode (so no other user can open one in
// the moment before it is set), and given it when they existed already.
constexpr mode_t kFileMode = 0640;
constexpr mode_t kFolderMode = 0750;

spdlog::file_event_handlers file_modes() {
    spdlog::file_event_handlers handlers;
    handlers.before_open = [](spdlog::filename_t const& name) {
        int const fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, kFileMode);
        if (fd >= 0) ::close(fd);
    };
    handlers.after_open = [](spdlog::filename_t const&, std::FILE* file) {
        if (file) ::fchmod(::fileno(file), kFileMode);
    };
    return handlers;
}

// Creates the folder and any missing parents, each created one with
// kFolderMode; a folder that exists keeps its mode.
bool make_folder(QString const& folder) {
    QStringList missing;
    for (QString level = QDir::cleanPath(QDir(folder).absolutePath()); !QFileInfo::exists(level);
         level = QFileInfo(level).path()) {
        missing.prepend(level);
        if (level == QFileInfo(level).path()) break;
    }
    if (!QDir().mkpath(folder)) return false;
    for (QString const& level : missing) ::chmod(QFile::encodeName(level).constData(), kFolderMode);
    return true;
}

}  // namespace

struct classlogs::impl_t {
    std::shared_ptr<spdlog::details::thread_pool> pool;

    mutable std::mutex config_mutex;  // guards config and outputs
    log_config_t config;
    std::vector<output_t> outputs;

    std::shared_mutex observer_mutex;
    std::map<int, std::function<void(record_t const&)>> observers;  // ordered by id = call order
    int next_observer = 1;

    output_t make_output(spdlog::sink_ptr inner, unsigned threshold, const char* name) {
        output_t out;
        inner->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
        out.sink = std::make_shared<counting_sink_t>(std::move(inner));
        // Block rather than drop when the queue is full: a record is never lost.
        out.logger = std::make_shared<spdlog::async_logger>(name, out.sink, pool, spdlog::async_overflow_policy::block);
        out.logger->set_level(spdlog::level::trace);
        // spdlog reports its own failures (a full disk, say) here: never throw.
        out.logger->set_error_handler([](std::string const&) {});
        out.threshold = threshold;
        return out;
    }
};

classlogs* classlogs::getInstance() {
    // Deliberately never destroyed: records logged from static destructors
    // and from other threads at exit must find a living logger.
    static classlogs* const instance = [] {
        auto* created = new classlogs();
        std::atexit(flush_at_exit);
        return created;
    }();
    return instance;
}

classlogs::classlogs() : d(new impl_t) {
    // spdlog allocates and touches every slot of its queue up front (~400
    // bytes each): 1024 slots hold a burst of records in ~400 KiB. A full
    // queue blocks the caller until the writer has made room (block policy
    // of the outputs), so a smaller queue never loses a record.
    d->pool = std::make_shared<spdlog::details::thread_pool>(1024, 1);
    log_config_t defaults;
    d->config = defaults;
    d->outputs.push_back(
        d->make_output(std::make_shared<spdlog::sinks::stdout_sink_mt>(), defaults.levelStd, "stdout"));
}

classlogs::~classlogs() = default;

bool classlogs::configure(log_config_t const& config) {
    std::vector<output_t> outputs;
    bool ok = true;
    if (config.stdoutEnabled)
        outputs.push_back(d->make_output(std::make_shared<spdlog::sinks::stdout_sink_mt>(), config.levelStd, "stdout"));
    if (!config.folder.isEmpty() && !config.fileName.isEmpty()) {
        QString name = config.fileName;
        if (QFileInfo(name).suffix().isEmpty()) name += QStringLiteral(".log");
        QString const path = QDir(config.folder).filePath(name);
        // Megabytes to bytes in 64 bits: where size_t has 32 bits (armhf), 4096 MB
        // and more would wrap (4096 to 0, which spdlog refuses); the limit is
        // then the largest size_t.
        std::uint64_t const bytes = std::uint64_t(config.sizeMB ? config.sizeMB : 1) << 20;
        std::size_t const size = config.sizeBytes ? config.sizeBytes : bytes > SIZE_MAX ? SIZE_MAX : std::size_t(bytes);
        if (!make_folder(config.folder)) {
            ok = false;
        } else {
            try {
                auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                    QFile::encodeName(path).toStdString(), size, config.rotate, false, file_modes());
                outputs.push_back(d->make_output(sink, config.levelFile, "file"));
            } catch (...) {
                ok = false;
            }
        }
    }
    std::vector<output_t> old;
    {
        std::lock_guard<std::mutex> lock(d->config_mutex);
        d->config = config;
        old.swap(d->outputs);
        d->outputs = std::move(outputs);
    }
    for (auto& out : old) out.logger->flush();
    return ok;
}

log_config_t classlogs::config() const {
    std::lock_guard<std::mutex> lock(d->config_mutex);
    return d->config;
}

void classlogs::log_asynch(
    QString const& message, LogLevel level, QString const& function, const char* file, unsigned line) {
    try {
        int const lvl = static_cast<int>(level);
        {
            std::shared_lock<std::shared_mutex> lock(d->observer_mutex);
            if (!d->observers.empty()) {
                record_t record;
                record.message = message;
                record.level = lvl;
                record.function = function;
                record.file = QString::fromUtf8(file ? file : "");
                record.line = line;
                for (auto const& entry : d->observers) entry.second(record);
            }
        }
        std::vector<output_t> outputs;
        {
            std::lock_guard<std::mutex> lock(d->config_mutex);
            for (auto const& out : d->outputs)
                if (lvl >= 0 && static_cast<unsigned>(lvl) <= out.threshold) outputs.push_back(out);
        }
        if (outputs.empty()) return;
        std::string const text = std::string("[") + level_name(lvl) + "] " + function.toStdString() + " " +
                                 (file ? file : "") + ":" + std::to_string(line) + " " + escape_breaks(message);
        for (auto const& out : outputs) out.logger->log(spd_level(lvl), text);
    } catch (...) {
        // A log call never throws.
    }
}

void classlogs::flush() {
    std::vector<output_t> outputs;
    {
        std::lock_guard<std::mutex> lock(d->config_mutex);
        outputs = d->outputs;
    }
    for (auto& out : outputs) {
        unsigned long long const target = out.sink->next_target();
        out.logger->flush();
        out.sink->wait_flushed(target);
    }
}

int classlogs::addObserver(std::function<void(record_t const&)> observer) {
    std::unique_lock<std::shared_mutex> lock(d->observer_mutex);
    int const id = d->next_observer++;
    d->observers.emplace(id, std::move(observer));
    return id;
}

void classlogs::removeObserver(int id) {
    std::unique_lock<std::shared_mutex> lock(d->observer_mutex);
    d->observers.erase(id);
}

}  // namespace logs
}  // namespace utility
