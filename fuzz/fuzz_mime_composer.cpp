// The SMTP client's message composition with hostile subject, display
// names, addresses and body. Input: NUL-separated fields
//   subject, sender name, sender address, then name/address pairs of the
//   direct recipients, the last field being the HTML body.
// Addresses the client would refuse (mime_composer_t::isAddrSpec) end the
// run, as they end a send before anything is composed.
// Properties of the whole message: 7-bit, CRLF line ends only, physical
// lines of at most 998 octets (RFC 5322 2.1.1); of the header block: exactly the headers Date,
// Message-ID, From, To, Subject, MIME-Version, Content-Type in that order,
// and Subject, From and To read back (RFC 2047 words decoded, quoted
// strings unescaped) to the texts given with controls made blanks.
#include "fuzz_support.h"
#include "mime_composer_t.h"

#include <QList>
#include <cstdint>
#include <cstdlib>

namespace {

QString withoutControls(QString text) {
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    return text;
}

// RFC 2047 B-words separated by folding white space, or plain text.
QString decodeWords(QByteArray const& v, bool* ok) {
    if (!v.startsWith("=?")) {
        return QString::fromLatin1(v);
    }
    QByteArray bytes;
    for (QByteArray const& word : v.split(' ')) {
        if (word.isEmpty()) continue;
        if (!word.startsWith("=?UTF-8?B?") || !word.endsWith("?=") || word.size() > 75) {
            *ok = false;
            return {};
        }
        bytes += QByteArray::fromBase64(word.mid(10, word.size() - 12));
    }
    return QString::fromUtf8(bytes);
}

struct mailbox_t {
    QString name;
    QByteArray address;
};

// A mailbox-list as formatMailbox and compose write it.
bool parseMailboxes(QByteArray const& v, QList<mailbox_t>* out) {
    int i = 0;
    int const n = v.size();
    while (i < n) {
        while (i < n && v[i] == ' ') ++i;
        mailbox_t m;
        bool ok = true;
        if (i < n && v[i] == '"') {
            QByteArray q;
            for (++i; i < n && v[i] != '"'; ++i) {
                if (v[i] == '\\' && i + 1 < n) ++i;
                q += v[i];
            }
            if (i >= n) return false;
            ++i;
            m.name = QString::fromLatin1(q);
        } else if (v.mid(i, 2) == "=?" && v.mid(i, v.indexOf(',', i) < 0 ? -1 : v.indexOf(',', i) - i).contains(" <")) {
            // RFC 2047 words hold no "," and an addr-spec no " <".
            int const lt = v.indexOf(" <", i);
            if (lt < 0) return false;
            m.name = decodeWords(v.mid(i, lt - i), &ok);
            if (!ok) return false;
            i = lt;
        } else {
            int comma = v.indexOf(',', i);
            if (comma < 0) comma = n;
            m.address = v.mid(i, comma - i);
            out->append(m);
            i = comma + 1;
            continue;
        }
        if (v.mid(i, 2) != " <") return false;
        int const gt = v.indexOf('>', i);
        if (gt < 0) return false;
        m.address = v.mid(i + 2, gt - i - 2);
        out->append(m);
        i = gt + 1;
        if (i < n && v[i] != ',') return false;
        ++i;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    QList<QByteArray> const fields =
        QByteArray(reinterpret_cast<char const*>(data), static_cast<int>(size)).split('\0');
    if (fields.size() < 4) return 0;
    smtp_mail_t mail;
    mail.subject = QString::fromUtf8(fields[0]);
    mail.sender = {QString::fromUtf8(fields[2]), QString::fromUtf8(fields[1])};
    for (int i = 3; i + 2 < fields.size() && mail.to.size() < 8; i += 2)
        mail.to.push_back({QString::fromUtf8(fields[i + 1]), QString::fromUtf8(fields[i])});
    mail.html = QString::fromUtf8(fields.last());
    QString const fallback = QStringLiteral("fallback@example.org");
    if (!mail.sender.address.isEmpty() && !mime_composer_t::isAddrSpec(mail.sender.address)) return 0;
    for (auto const& r : mail.to)
        if (!mime_composer_t::isAddrSpec(r.address)) return 0;

    QString error;
    QByteArray message;
    FUZZ_REQUIRE(mime_composer_t::composeMessage(
        mail, fallback, QDateTime::currentDateTime(), mime_composer_t::newMessageId(fallback), &message, &error));
    QByteArray const block = mime_composer_t::headerBlock(message);

    // 7-bit, CRLF only, short physical lines, in the whole message.
    int lineLength = 0;
    for (int i = 0; i < message.size(); ++i) {
        unsigned char const c = static_cast<unsigned char>(message[i]);
        FUZZ_REQUIRE(c != 0 && c < 0x80);
        if (c == '\r') {
            FUZZ_REQUIRE(i + 1 < message.size() && message[i + 1] == '\n');
        } else if (c == '\n') {
            FUZZ_REQUIRE(i > 0 && message[i - 1] == '\r');
            lineLength = 0;
            continue;
        }
        FUZZ_REQUIRE(++lineLength <= 999);  // 998 octets and the CR
    }
    FUZZ_REQUIRE(message.endsWith("--\r\n"));
    // Unfold (RFC 5322 2.2.3) and take the logical lines apart.
    QByteArray unfolded = block;
    unfolded.replace("\r\n ", " ").replace("\r\n\t", "\t");
    QList<QByteArray> lines = unfolded.split('\n');
    FUZZ_REQUIRE(lines.last().isEmpty());
    lines.removeLast();
    static char const* const names[] = {"Date", "Message-ID", "From", "To", "Subject", "MIME-Version", "Content-Type"};
    FUZZ_REQUIRE(lines.size() == 7);
    QByteArray values[7];
    for (int i = 0; i < 7; ++i) {
        QByteArray line = lines[i];
        FUZZ_REQUIRE(line.endsWith('\r'));
        line.chop(1);
        FUZZ_REQUIRE(!line.contains('\r'));
        QByteArray const prefix = QByteArray(names[i]) + ": ";
        FUZZ_REQUIRE(line.startsWith(prefix));
        values[i] = line.mid(prefix.size());
    }

    bool ok = true;
    FUZZ_REQUIRE(decodeWords(values[4], &ok) == withoutControls(mail.subject) && ok);

    QList<mailbox_t> from;
    FUZZ_REQUIRE(parseMailboxes(values[2], &from) && from.size() == 1);
    QString const senderAddress = mail.sender.address.isEmpty() ? fallback : mail.sender.address;
    FUZZ_REQUIRE(from[0].address == senderAddress.toLatin1());
    FUZZ_REQUIRE(from[0].name == withoutControls(mail.sender.name).trimmed());

    if (mail.to.isEmpty()) {
        FUZZ_REQUIRE(values[3] == "undisclosed-recipients:;");
    } else {
        QList<mailbox_t> to;
        FUZZ_REQUIRE(parseMailboxes(values[3], &to) && to.size() == mail.to.size());
        for (int i = 0; i < to.size(); ++i) {
            FUZZ_REQUIRE(to[i].address == mail.to[i].address.toLatin1());
            FUZZ_REQUIRE(to[i].name == withoutControls(mail.to[i].name).trimmed());
        }
    }
    FUZZ_REQUIRE(values[5] == "1.0" && values[6].startsWith("multipart/alternative; boundary=\"=_"));
    return 0;
}
