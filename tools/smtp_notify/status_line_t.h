#pragma once
// One line of status on standard error while the tool waits, for a person
// at a terminal: written in place ("\r", the text, erase to the end of the
// line), its seconds counted up, and erased before anything
// else is written or when it ends. Off when standard error is no terminal
// (a pipe or a file gets no such line) or when asked to be quiet.

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class status_line_t : public QObject {
    Q_OBJECT
public:
    // text: what is waited for, "%1" standing for the seconds so far.
    status_line_t(QString const& text, bool enabled);
    // source: the text as it reads now (read a few times a second, written
    // when it changed).
    status_line_t(std::function<QString()> source, bool enabled);
    ~status_line_t() override;

    bool isShown() const { return shown_; }
    // Erases the line (for good: it is not shown again).
    void clear();

    // Whether standard error is a terminal.
    static bool stderrIsTerminal();

private:
    void show();

    std::function<QString()> source_;
    QByteArray written_;
    QTimer timer_;
    QElapsedTimer clock_;
    bool shown_ = false;
    bool enabled_ = false;
};
