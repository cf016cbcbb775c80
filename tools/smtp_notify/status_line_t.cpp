#include "status_line_t.h"

#include "output_escape_t.h"

#include <cstdio>
#include <unistd.h>

status_line_t::status_line_t(QString const& text, bool enabled) : text_(text), enabled_(enabled) {
    if (!enabled_) return;
    clock_.start();
    timer_.setInterval(1000);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { show(); });
    timer_.start();
    show();
}

status_line_t::~status_line_t() { clear(); }

bool status_line_t::stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void status_line_t::show() {
    if (!enabled_) return;
    // Escaped like every line the tool writes: a host name cannot move the cursor.
    QByteArray const line = output_escape_t::field(text_.arg((clock_.elapsed() + 500) / 1000));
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
