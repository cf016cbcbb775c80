// template_snmp_email_t::getMessage with hostile title and content, for
// each brand. Input: brand selector byte, then title "\0" content.
// Property: the result is the template with its own placeholders filled
// once: the title and the content are inserted as given and never scanned
// for placeholders themselves (a title holding the content placeholder must
// not pull the content into the title, nor multiply it).
#include "fuzz_support.h"
#include "ps_default_t.h"
#include "template_snmp_email_t.h"
#include "type_brand_t.h"

#include <QStringList>
#include <cstdint>
#include <cstdlib>

using database::definition::type_brand_t;

namespace {

QString const titleMark = QStringLiteral("&lt;TITLE&gt;");
QString const contentMark = QStringLiteral("&lt;MESSAGE_CONTENT&gt;");
QString const prefixes[] = {QStringLiteral("PALUX QORTEX - "), QStringLiteral("VARNEK MIRELLO - "),
                            QStringLiteral("SOLK TAVENDO - ")};

// The expected message, built independently: split the template at the
// title placeholder, fill the content placeholders of each piece, join.
QString expected(QString const& templ, QString const& prefix, QString const& title, QString const& content) {
    QStringList pieces = templ.split(titleMark);
    for (QString& piece : pieces)
        piece = piece.split(contentMark).join(content);
    return pieces.join(prefix + title);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 1)
        return 0;
    static type_brand_t const* const brands[] = {&type_brand_t::PALUX, &type_brand_t::VARNEK, &type_brand_t::SOLK};
    int const which = data[0] % 3;
    QByteArray const rest(reinterpret_cast<char const*>(data + 1), static_cast<int>(size - 1));
    int const cut = rest.indexOf('\0');
    QString const title = QString::fromUtf8(cut < 0 ? rest : rest.left(cut));
    QString const content = QString::fromUtf8(cut < 0 ? QByteArray() : rest.mid(cut + 1));

    database::persistent::ps_default_t::getInstance()->setBrand(*brands[which]);
    smtp_engine::template_snmp_email_t const templ;
    QString const message = templ.getMessage(title, content);
    FUZZ_REQUIRE(message == expected(templ.templateText(), prefixes[which], title, content));
    return 0;
}
