/*
 * Pairs the SMTP login choices with a number and a text, and checks texts against the one list
 * that texts() builds.
 */
#include "type_smtp_auth_type_t.h"

namespace database {
namespace definition {
namespace smtp {

// The numbers run from 0 to 5 in the order of texts(), whose list is written separately: a new
// constant must be added there too, or isValid refuses its text.
const type_smtp_auth_type_t type_smtp_auth_type_t::AUTO(0, QStringLiteral("AUTO"));
const type_smtp_auth_type_t type_smtp_auth_type_t::PLAIN(1, QStringLiteral("PLAIN"));
const type_smtp_auth_type_t type_smtp_auth_type_t::LOGIN(2, QStringLiteral("LOGIN"));
const type_smtp_auth_type_t type_smtp_auth_type_t::CRAM_MD5(3, QStringLiteral("CRAM-MD5"));
const type_smtp_auth_type_t type_smtp_auth_type_t::XOAUTH2(4, QStringLiteral("XOAUTH2"));
const type_smtp_auth_type_t type_smtp_auth_type_t::NONE(5, QStringLiteral("NONE"));

type_smtp_auth_type_t::type_smtp_auth_type_t(qint32 type, QString const& text) : type_(type), text_(text) {}

QString type_smtp_auth_type_t::ToString() const { return text_; }
qint32 type_smtp_auth_type_t::getTypeValue() const { return type_; }

QStringList type_smtp_auth_type_t::texts() {
    return {QStringLiteral("AUTO"), QStringLiteral("PLAIN"), QStringLiteral("LOGIN"), QStringLiteral("CRAM-MD5"),
        QStringLiteral("XOAUTH2"), QStringLiteral("NONE")};
}
// Exact match, with no trimming or case folding: "CRAM-MD5" passes, while "cram-md5" and
// "CRAM_MD5" fail.
bool type_smtp_auth_type_t::isValid(QString const& text) { return texts().contains(text); }

bool type_smtp_auth_type_t::operator==(type_smtp_auth_type_t const& o) const {
    return type_ == o.type_ && text_ == o.text_;
}
bool type_smtp_auth_type_t::operator!=(type_smtp_auth_type_t const& o) const { return !(*this == o); }

}  // namespace smtp
}  // namespace definition
}  // namespace database
