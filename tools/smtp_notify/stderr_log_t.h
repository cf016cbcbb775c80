#pragma once
// --log-level N: every log record up to level N written to standard error
// as one line "LEVEL<TAB>FUNCTION<TAB>MESSAGE", LEVEL as its number (0 most
// severe .. 6). A line feed inside the function or message is written as
// "\n", a carriage return as "\r", a tab as "\t" and a backslash as "\\", so
// one record is always one line with exactly three fields.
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
