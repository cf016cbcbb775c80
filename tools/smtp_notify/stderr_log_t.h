#pragma once
// --log-level N: every log record up to level N written to standard error
// as one line "LEVEL<TAB>FUNCTION<TAB>MESSAGE", LEVEL as its number (0 most
// severe .. 6). The function and the message are escaped as all of the
// tool's output is (output_escape_t: "\n", "\r", "\t", "\\", "\u001b" for
// ESC and the like), so one record is always one line with exactly three
// fields and nothing in it reaches the terminal as a control.
//
// Records come from any thread; lines never interleave.

class stderr_log_t {
public:
    explicit stderr_log_t(int maxLevel);
    ~stderr_log_t();

    stderr_log_t(stderr_log_t const&) = delete;
    stderr_log_t& operator=(stderr_log_t const&) = delete;

private:
    int observer_;
};
