/*
 * Builds an envelope in one pass: each of() fills in the sender and recipients and ends in
 * check(), directly or through another of(), which settles the two refusals that the later
 * questions read. Nothing checks the addresses again afterwards. compose() is the one step here
 * that changes a finished envelope: it adds the message, or turns an accepted envelope into a
 * refused one.
 */
#include "smtp_envelope_t.h"

#include "mime_composer_t.h"
#include "smtp_error_t.h"
#include "smtp_error_text_t.h"

using E = smtp_error_t;
using T = smtp_error_text_t;

smtp_envelope_t smtp_envelope_t::of(smtp_settings_t const& settings, smtp_mail_t const& mail) {
    smtp_envelope_t e;
    int position = 0;
    // Positions run on across both lists: two TO addresses and one blind copy get 0, 1 and 2.
    for (auto const* list : {&mail.to, &mail.ccn})
        for (auto const& r : *list) e.recipients_.push_back({r.address, position++});
    QString from = mail.sender.address;
    if (from.isEmpty()) from = settings.sender;
    // A user name that is no address, such as "alice", leaves the sender empty, so the refusal is
    // MissingSender and not InvalidAddress.
    if (from.isEmpty() && mime_composer_t::isAddrSpec(settings.user)) from = settings.user;
    e.sender_ = from;
    if (from.isEmpty())
        e.check({E::MissingSender, T::noSender()});
    else if (!mime_composer_t::isAddrSpec(from))
        e.check({E::InvalidAddress, T::invalidSender(from)});
    else
        e.check({});
    return e;
}

smtp_envelope_t smtp_envelope_t::of(
    QString const& sender, QVector<recipient_t> const& recipients, QByteArray const& message) {
    smtp_envelope_t e;
    e.sender_ = sender;
    e.recipients_ = recipients;
    e.message_ = message;
    e.check(mime_composer_t::isAddrSpec(sender) ? refusal_t{} : refusal_t{E::InvalidAddress, T::invalidSender(sender)});
    return e;
}

smtp_envelope_t smtp_envelope_t::of(QString const& sender, QStringList const& recipients, QByteArray const& message) {
    QVector<recipient_t> numbered;
    numbered.reserve(recipients.size());
    // The size is read before the element goes in, so the first recipient gets 0.
    for (QString const& r : recipients) numbered.push_back({r, numbered.size()});
    return of(sender, numbered, message);
}

// The sender's refusal comes first; the recipients are checked in any case.
void smtp_envelope_t::check(refusal_t const& senderRefusal) {
    recipientsRefusal_ = {};
    for (recipient_t const& r : recipients_)
        if (!mime_composer_t::isAddrSpec(r.address)) {
            // The first bad address ends the search; the text names that one alone.
            recipientsRefusal_ = {E::InvalidAddress, T::invalidRecipient(r.address)};
            break;
        }
    if (recipientsRefusal_.value == 0 && recipients_.isEmpty())
        recipientsRefusal_ = {E::NoRecipients, T::noRecipients()};
    refusal_ = senderRefusal.value != 0 ? senderRefusal : recipientsRefusal_;
}

bool smtp_envelope_t::needsSender() const {
    return refusal_.value == E::MissingSender && recipientsRefusal_.value == 0;
}

bool smtp_envelope_t::compose(smtp_mail_t const& mail, QDateTime const& date, QByteArray const& messageId) {
    if (!ok()) return false;
    QString text;
    if (mime_composer_t::composeMessage(mail, sender_, date, messageId, &message_, &text)) return true;
    // Whatever the composer left is dropped, so a refused envelope carries no message; a further
    // call then returns at once.
    message_.clear();
    refusal_ = {E::InternalError, text};
    return false;
}

QStringList smtp_envelope_t::addresses() const {
    QStringList out;
    out.reserve(recipients_.size());
    for (recipient_t const& r : recipients_) out << r.address;
    return out;
}
