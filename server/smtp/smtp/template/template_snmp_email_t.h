#pragma once
// The branded HTML body of notification e-mails.
//
// The constructor picks the template of the installation's brand
// (database::persistent::ps_default_t) once; getMessage() fills it. The
// resource collection "template_html" (the three brand templates) is
// registered while the library is loaded. Any thread may call getMessage().

#include "libsmtp_export.h"

#include <QString>

namespace smtp_engine {

class LIBSMTP_EXPORT template_snmp_email_t {
public:
    // Loads ":/<BRAND>/template/<BRAND>/email.html"; when the brand has no
    // template, logs "Not found: <path> use default" (level 3) and loads the
    // PALUX one; when that cannot be opened either, logs "Unable to open
    // <path>" (level 2) and uses "&lt;TITLE&gt;\n&lt;MESSAGE_CONTENT&gt;".
    template_snmp_email_t();

    // The template with every "&lt;TITLE&gt;" replaced by the brand's product
    // prefix and the title, then every "&lt;MESSAGE_CONTENT&gt;" by the
    // content. Both are inserted as given (they may carry markup); the title
    // is inserted first, so a content placeholder inside the title is filled
    // too. The prefix follows the brand of the moment of the call.
    QString getMessage(QString const& title, QString const& content) const;

    // The template as loaded.
    QString const& templateText() const { return template_; }

private:
    QString template_;
};

}  // namespace smtp_engine
