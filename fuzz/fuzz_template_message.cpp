// template_snmp_email_t::getMessage with hostile title and content, for
// each brand. Input: brand selector byte, then title "\0" content.
// Property: no crash, and every piece of the template between its
// placeholders stands in the result, in order, with the brand's prefixed
// title after the first title placeholder's piece.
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
QString const prefixes[] = {
    QStringLiteral("PALUX QORTEX - "), QStringLiteral("VARNEK MIRELLO - "), QStringLiteral("SOLK TAVENDO - ")};

// The template's own text between placeholders, in order.
QStringList static_pieces(QString const& templ) {
    QStringList out;
    for (QString const& a : templ.split(titleMark)) out += a.split(contentMark);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 1) return 0;
    static type_brand_t const* const brands[] = {&type_brand_t::PALUX, &type_brand_t::VARNEK, &type_brand_t::SOLK};
    int const which = data[0] % 3;
    QByteArray const rest(reinterpret_cast<char const*>(data + 1), static_cast<int>(size - 1));
    int const cut = rest.indexOf('\0');
    QString const title = QString::fromUtf8(cut < 0 ? rest : rest.left(cut));
    QString const content = QString::fromUtf8(cut < 0 ? QByteArray() : rest.mid(cut + 1));

    database::persistent::ps_default_t::getInstance()->setBrand(*brands[which]);
    smtp_engine::template_snmp_email_t const templ;
    QString const message = templ.getMessage(title, content);
    int at = 0;
    QStringList const pieces = static_pieces(templ.templateText());
    for (int i = 0; i < pieces.size(); ++i) {
        at = message.indexOf(pieces[i], at);
        FUZZ_REQUIRE(at >= 0);
        at += pieces[i].size();
        if (i == 0)
            FUZZ_REQUIRE(message.midRef(at).startsWith(prefixes[which] + QString(title).replace(contentMark, content)));
    }
    return 0;
}
