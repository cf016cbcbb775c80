#pragma once
// The states of an outbox entry and of each of its recipients. Inside the
// library they travel as these values; their texts are for the edges only:
// the outbox file's state columns, smtp_outbox_t's entry fields and its
// changed() signal, the delivery reports, the tool's output. The texts are
// stored in files and read by hosts and operators: none ever changes.
//
// An entry's life (see smtp_outbox_policy_t.h for what decides each step):
//   pending    waits for its next attempt (its first, or a retry)
//   held       waits for other settings (or the end of its lifetime)
//   sending    claimed by a process for an attempt (a lease)
//   delivered  finished: at least one recipient has it, none is left waiting
//   failed     finished: no recipient has it
//   dropped    never stored: reported when an entry leaves the file other
//              than by a decision of its own (dropped by a host, taken over
//              by another process during its attempt)

#include "smtp_client_export.h"

#include <QString>
#include <QVector>

enum class smtp_entry_state_t { pending, held, sending, delivered, failed, dropped };
enum class smtp_recipient_state_t { pending, delivered, failed };

struct LIBSMTP_SMTP_CLIENT_EXPORT smtp_outbox_state_t {
    static QString text(smtp_entry_state_t state);
    static QString text(smtp_recipient_state_t state);
    // false, *out untouched, for a text that names no state (the texts are
    // exact: no other case, no blanks).
    static bool parse(QString const& text, smtp_entry_state_t* out);
    static bool parse(QString const& text, smtp_recipient_state_t* out);
    // The states an entry can have in the file, in the order of its life
    // (every state but dropped).
    static QVector<smtp_entry_state_t> stored();
    // Delivered or failed: no attempt follows.
    static bool finished(smtp_entry_state_t state) {
        return state == smtp_entry_state_t::delivered || state == smtp_entry_state_t::failed;
    }
    // Pending, held or sending: kept within the outbox's bounds.
    static bool waiting(smtp_entry_state_t state) {
        return state == smtp_entry_state_t::pending || state == smtp_entry_state_t::held ||
               state == smtp_entry_state_t::sending;
    }
};
