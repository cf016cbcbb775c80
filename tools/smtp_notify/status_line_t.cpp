#include "status_line_t.h"

#include "output_escape_t.h"

#include <cstdio>
#include <unistd.h>

status_line_t::status_line_t(QString const& text, bool enabled)
    : status_line_t([this, text] { return text.arg((clock_.elapsed() + 500) / 1000); }, enabled) {}

status_line_t::status_line_t(std::function<QString()> source, bool enabled)
    : source_(std::move(source)), enabled_(enabled) {
    if (!enabled_) return;
    clock_.start();
    // Often enough that a new stage shows at once.
    timer_.setInterval(200);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { show(); });
    timer_.start();
    show();
}

status_line_t::~status_line_t() { clear(); }

bool status_line_t::stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void status_line_t::show() {
    if (!enabled_) return;
    // Escaped like every line the tool writes: a host name cannot move the cursor.
    QByteArray const line = output_escape_t::field(source_());
    if (shown_ && line == written_) return;
    written_ = line;
    std::fprintf(stderr, "\r%s\033[K", line.constData());
    std::fflush(stderr);
    shown_ = true;
}

void status_line_t::clear() {
    timer_.stop();
    enabled_ = false;
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}
