#include "template_snmp_email_t.h"

#include "classlogs.h"
#include "ps_default_t.h"
#include "type_brand_t.h"

#include <QFile>

namespace smtp_engine {

namespace {

using database::definition::type_brand_t;

// The placeholders are matched in their HTML-escaped form, so a template holding a literal <TITLE>
// tag is not affected.
const QString title_placeholder = QStringLiteral("&lt;TITLE&gt;");
const QString content_placeholder = QStringLiteral("&lt;MESSAGE_CONTENT&gt;");

// The brand appears twice in the path: "acme" gives ":/acme/template/acme/email.html".
QString template_path(QString const& brand) {
    return QStringLiteral(":/") + brand + QStringLiteral("/template/") + brand + QStringLiteral("/email.html");
}

void log(QString const& message, int level, unsigned line) {
    utility::logs::classlogs::getInstance()->log_asynch(
        message, utility::logs::LogLevel(level), QStringLiteral("template_snmp_email_t"), __FILE__, line);
}

}  // namespace

template_snmp_email_t::template_snmp_email_t() {
    QString const brand = database::persistent::ps_default_t::getInstance()->getBrand().ToString();
    QString const brandPath = template_path(brand);
    QString const defaultPath = template_path(type_brand_t::PALUX.ToString());

    QString path = brandPath;
    if (!QFile::exists(brandPath)) {
        log(QStringLiteral("Not found: ") + brandPath + QStringLiteral(" use default"), 3, __LINE__);
        path = defaultPath;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        log(QStringLiteral("Unable to open ") + path, 2, __LINE__);
        // Without a readable file the two placeholders alone serve as the template, so title and
        // content still reach the reader.
        template_ = title_placeholder + QLatin1Char('\n') + content_placeholder;
        return;
    }
    QByteArray const bytes = file.readAll();
    // The text ends at the first NUL byte, if there is one: "abc", NUL, "def" loads as "abc".
    int const nul = bytes.indexOf('\0');
    template_ = QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
    file.close();
}

QString template_snmp_email_t::getMessage(QString const& title, QString const& content) const {
    static const struct {
        type_brand_t const& brand;
        QString prefix;
    } prefixes[] = {
        {type_brand_t::PALUX, QStringLiteral("PALUX QORTEX - ")},
        {type_brand_t::VARNEK, QStringLiteral("VARNEK MIRELLO - ")},
        {type_brand_t::SOLK, QStringLiteral("SOLK TAVENDO - ")},
    };
    QString const brand = database::persistent::ps_default_t::getInstance()->getBrand().ToString();
    // Stays empty for a brand missing from the table, and the title then goes in without a prefix.
    QString prefix;
    for (auto const& row : prefixes) {
        if (row.brand.ToString() == brand) {
            prefix = row.prefix;
            break;
        }
    }
    // The title goes in first, so a content placeholder carried by the title
    // is filled as well; one carried by the content stays as it is.
    QString result = template_;
    result.replace(title_placeholder, prefix + title, Qt::CaseSensitive);
    result.replace(content_placeholder, content, Qt::CaseSensitive);
    return result;
}

}  // namespace smtp_engine
