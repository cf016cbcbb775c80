#pragma once
// SIGTERM and SIGINT as an event of the main loop, for the commands that
// must end promptly on them (send, outbox flush, outbox run): the handler
// only writes to a self-pipe; raised() is emitted on the loop's thread.
// One instance at a time; the default handlers are back once it is gone.

#include <QObject>

class QSocketNotifier;

class stop_signal_t : public QObject {
    Q_OBJECT
public:
    explicit stop_signal_t(QObject* parent = nullptr);
    ~stop_signal_t() override;

    // false when the pipe cannot be made.
    bool install();
    bool isRaised() const { return raised_; }

signals:
    void raised();

private:
    void onReadable();

    QSocketNotifier* notifier_ = nullptr;
    bool raised_ = false;
};
