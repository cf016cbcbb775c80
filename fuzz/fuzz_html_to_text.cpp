// The one-pass text rendering (html_to_text_t) on any input: read as UTF-8
// and, for unpaired surrogates, as raw UTF-16. Properties: the text is the
// one the regular expression passes it replaced give (bench/html_to_text's
// reference) whenever the input is valid UTF-16 (on an unpaired surrogate
// those matched nothing at all); it ends with one line feed, holds no tab or carriage return,
// no line with blanks at either end, no two empty lines in a row, and is
// never longer than the input plus that line feed.
#include "fuzz_support.h"
#include "html_to_text_t.h"
#include "reference_html_to_text.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

bool validUtf16(QString const& s) {
    for (int i = 0; i < s.size(); ++i) {
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate())
            ++i;
        else if (s[i].isSurrogate())
            return false;
    }
    return true;
}

void check(QString const& html) {
    QString const text = html_to_text_t::convert(html);
    if (validUtf16(html)) FUZZ_REQUIRE(text == reference_html_to_text(html));
    FUZZ_REQUIRE(text.endsWith(QLatin1Char('\n')));
    FUZZ_REQUIRE(text.size() <= html.size() + 1);
    FUZZ_REQUIRE(!text.contains(QLatin1Char('\t')) && !text.contains(QLatin1Char('\r')));
    FUZZ_REQUIRE(!text.contains(QLatin1String("\n\n\n")));
    QStringList const lines = text.left(text.size() - 1).split(QLatin1Char('\n'));
    for (QString const& l : lines) FUZZ_REQUIRE(l.isEmpty() || (!l.front().isSpace() && !l.back().isSpace()));
    FUZZ_REQUIRE(text == QLatin1String("\n") || (!lines.front().isEmpty() && !lines.back().isEmpty()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size > 64 * 1024) return 0;
    check(QString::fromUtf8(reinterpret_cast<char const*>(data), int(size)));
    std::vector<ushort> units(size / 2);
    if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);  // data need not be aligned
    check(QString::fromUtf16(units.data(), int(units.size())));
    return 0;
}
