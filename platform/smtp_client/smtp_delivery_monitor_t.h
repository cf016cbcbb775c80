#pragma once
// Process-wide observers of finished asynchronous transfers.
//
// Every transfer handed to a client's worker (connect_login_send reached
// through a signal) reports its outcome here exactly once when it is over,
// also when its client was released meanwhile and no delivered() signal is
// emitted. Hosts that need the outcome without holding the client (a
// command-line host waiting before it exits) observe it here.
//
// Concurrency: any thread may add and remove observers. Observers are called
// on the worker thread that ran the transfer, one at a time, before the
// transfer stops counting for smtp_client_t::waitForPendingTransfers(); they
// must return quickly and must not add or remove observers.

#include "smtp_client_export.h"

#include <QString>

#include <functional>

class LIBSMTP_SMTP_CLIENT_EXPORT smtp_delivery_monitor_t {
public:
    // ok, the error value and the error message, as delivered() carries them.
    using observer_t = std::function<void(bool ok, int errorValue, QString const& errorMessage)>;

    static int addObserver(observer_t observer);
    static void removeObserver(int id);

    // Called by the client for every finished asynchronous transfer.
    static void finished(bool ok, int errorValue, QString const& errorMessage);
};
