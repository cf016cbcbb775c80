/*
 * Converts entry and recipient states to and from their texts, and lists the entry states that
 * count as stored. Each enum has one table, which shared templates search in both directions, so a
 * text made from a state parses back to it.
 */
#include "smtp_outbox_state_t.h"

namespace {

// The one table of the texts (as stored in the file and printed by the tool).
struct entry_text_t {
    smtp_entry_state_t state;
    char const* text;
};
// A row added here also appears in stored() unless it is excluded there.
constexpr entry_text_t kEntryTexts[] = {
    {smtp_entry_state_t::pending, "pending"},
    {smtp_entry_state_t::held, "held"},
    {smtp_entry_state_t::sending, "sending"},
    {smtp_entry_state_t::delivered, "delivered"},
    {smtp_entry_state_t::failed, "failed"},
    {smtp_entry_state_t::dropped, "dropped"},
};

struct recipient_text_t {
    smtp_recipient_state_t state;
    char const* text;
};
constexpr recipient_text_t kRecipientTexts[] = {
    {smtp_recipient_state_t::pending, "pending"},
    {smtp_recipient_state_t::delivered, "delivered"},
    {smtp_recipient_state_t::failed, "failed"},
};

template <typename Row, size_t N, typename State> QString textIn(Row const (&table)[N], State state) {
    for (Row const& row : table)
        if (row.state == state) return QString::fromLatin1(row.text);
    // A state without a row gives a null string, not an error.
    return QString();
}

// The match is exact and case-sensitive; without one, *out keeps its old value.
template <typename Row, size_t N, typename State> bool parseIn(Row const (&table)[N], QString const& text, State* out) {
    for (Row const& row : table)
        if (text == QLatin1String(row.text)) {
            *out = row.state;
            return true;
        }
    return false;
}

}  // namespace

QString smtp_outbox_state_t::text(smtp_entry_state_t state) { return textIn(kEntryTexts, state); }
QString smtp_outbox_state_t::text(smtp_recipient_state_t state) { return textIn(kRecipientTexts, state); }

bool smtp_outbox_state_t::parse(QString const& text, smtp_entry_state_t* out) {
    return parseIn(kEntryTexts, text, out);
}

// Accepts fewer texts than the entry overload: "held" parses there but returns false here.
bool smtp_outbox_state_t::parse(QString const& text, smtp_recipient_state_t* out) {
    return parseIn(kRecipientTexts, text, out);
}

QVector<smtp_entry_state_t> smtp_outbox_state_t::stored() {
    QVector<smtp_entry_state_t> all;
    // Table order, without dropped: pending, held, sending, delivered, failed.
    for (entry_text_t const& row : kEntryTexts)
        if (row.state != smtp_entry_state_t::dropped) all.push_back(row.state);
    return all;
}
