#include "html_to_text_t.h"

namespace {

using uchar16 = ushort;

// The regular expressions this replaces ran without Unicode properties: a
// word character and \s are ASCII only, but caseless matching followed
// Unicode, where U+017F (long s) equals "s".
inline bool isWord(uchar16 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool isPatternSpace(uchar16 c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline uchar16 folded(uchar16 c) {
    if (c >= 'A' && c <= 'Z') return uchar16(c + 32);
    if (c == 0x017F) return 's';
    return c;
}
inline bool isDigit(uchar16 c) { return c >= '0' && c <= '9'; }
inline bool isHex(uchar16 c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool isAsciiLetter(uchar16 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// s[i..] starts with the lower-case ASCII name, compared caselessly.
inline bool hasName(uchar16 const* s, int n, int i, const char* name, int len) {
    if (n - i < len) return false;
    for (int k = 0; k < len; ++k)
        if (folded(s[i + k]) != uchar16(name[k])) return false;
    return true;
}

// Rule 1: the text without comments; null when it has none.
bool withoutComments(QString const& html, QString* out) {
    int at = html.indexOf(QLatin1String("<!--"));
    if (at < 0) return false;
    out->reserve(html.size());
    int from = 0;
    while (at >= 0) {
        int const end = html.indexOf(QLatin1String("-->"), at + 4);
        if (end < 0) break;  // unclosed: it and everything after stay
        out->append(html.midRef(from, at - from));
        from = end + 3;
        at = html.indexOf(QLatin1String("<!--"), from);
    }
    out->append(html.midRef(from));
    return true;
}

struct dropped_name_t {
    const char* name;
    int len;
};
const dropped_name_t dropped_names[] = {{"script", 6}, {"style", 5}, {"head", 4}};

// Rule 2 as the rest of the text is scanned once: where the element that
// starts at a "<" ends. Remembers where a search found nothing, so a text
// full of unclosed starts is still scanned once.
class dropper_t {
public:
    dropper_t(uchar16 const* s, int n) : s_(s), n_(n) {
        for (int& v : noCloserFrom_) v = n + 1;
    }

    // The index after the element's end tag when s[at] == '<' starts a
    // script, style or head element that has one; -1 otherwise.
    int endOf(int at) {
        if (at + 1 >= n_) return -1;
        uchar16 const first = folded(s_[at + 1]);
        if (first != 's' && first != 'h') return -1;
        for (int k = 0; k < 3; ++k) {
            dropped_name_t const& d = dropped_names[k];
            int const after = at + 1 + d.len;
            if (!hasName(s_, n_, at + 1, d.name, d.len)) continue;
            if (after < n_ && isWord(s_[after])) return -1;
            // The start tag ends at the first ">".
            if (after >= noGtFrom_) return -1;
            int gt = after;
            while (gt < n_ && s_[gt] != '>') ++gt;
            if (gt >= n_) {
                noGtFrom_ = after;
                return -1;
            }
            return closerAfter(k, gt + 1);
        }
        return -1;
    }

private:
    int closerAfter(int k, int from) {
        if (from >= noCloserFrom_[k]) return -1;
        dropped_name_t const& d = dropped_names[k];
        for (int p = from; p + 2 + d.len < n_ + 1; ++p) {
            if (s_[p] != '<' || p + 1 >= n_ || s_[p + 1] != '/' || !hasName(s_, n_, p + 2, d.name, d.len)) continue;
            int q = p + 2 + d.len;
            while (q < n_ && isPatternSpace(s_[q])) ++q;
            if (q < n_ && s_[q] == '>') return q + 1;
        }
        noCloserFrom_[k] = from;
        return -1;
    }

    uchar16 const* s_;
    int n_;
    int noGtFrom_ = 1 << 30;
    int noCloserFrom_[3];
};

// Rule 4's break tags: <br and <hr, </p </div </tr </h1-6 </li </table,
// each ended by a non-word character (or the ">" that follows the text).
bool isBreakTag(uchar16 const* t, int m, int end) {
    int i = m + 1;
    if (i >= end) return false;
    auto boundary = [&](int at) { return at >= end || !isWord(t[at]); };
    if (t[i] != '/') {
        uchar16 const c = folded(t[i]);
        return (c == 'b' || c == 'h') && i + 1 < end && folded(t[i + 1]) == 'r' && boundary(i + 2);
    }
    ++i;
    if (i >= end) return false;
    switch (folded(t[i])) {
    case 'p': return boundary(i + 1);
    case 'd': return hasName(t, end, i, "div", 3) && boundary(i + 3);
    case 't':
        if (hasName(t, end, i, "tr", 2)) return boundary(i + 2);
        return hasName(t, end, i, "table", 5) && boundary(i + 5);
    case 'h': return i + 1 < end && t[i + 1] >= '1' && t[i + 1] <= '6' && boundary(i + 2);
    case 'l': return hasName(t, end, i, "li", 2) && boundary(i + 2);
    default: return false;
    }
}

// Rule 4's cell ends: </td or </th, then only blanks up to the ">".
bool isCellEnd(uchar16 const* t, int m, int end) {
    if (end - m < 4 || t[m + 1] != '/' || folded(t[m + 2]) != 't') return false;
    uchar16 const c = folded(t[m + 3]);
    if (c != 'd' && c != 'h') return false;
    for (int i = m + 4; i < end; ++i)
        if (!isPatternSpace(t[i])) return false;
    return true;
}

// Rules 5 and 6 over the text rules 1 to 4 left.
class liner_t {
public:
    explicit liner_t(uchar16* out) : out_(out) {}

    void put(uchar16 c) {
        if (c == '\n') {
            if (inLine_) {
                trimLine();
                inLine_ = false;
                newlines_ = 1;
            } else {
                ++newlines_;
            }
            inRun_ = false;
            return;
        }
        if (!inLine_) {
            if (QChar::isSpace(c)) return;  // lines are trimmed
            if (w_ > 0)
                for (int k = 0; k < newlines_ && k < 2; ++k) out_[w_++] = '\n';  // at most one empty line
            inLine_ = true;
            lineStart_ = w_;
            out_[w_++] = c;
            inRun_ = false;
            return;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!inRun_) out_[w_++] = ' ';
            inRun_ = true;
            return;
        }
        out_[w_++] = c;
        inRun_ = false;
    }

    int finish() {
        if (inLine_) trimLine();
        out_[w_++] = '\n';
        return w_;
    }

private:
    void trimLine() {
        while (w_ > lineStart_ && QChar::isSpace(out_[w_ - 1])) --w_;
    }

    uchar16* out_;
    int w_ = 0;
    int lineStart_ = 0;
    int newlines_ = 0;
    bool inLine_ = false;
    bool inRun_ = false;
};

// Rule 5 at t[i] == '&': the length of the entity there (0: none) and the
// character it names (0: none, it stays as written).
int entityAt(uchar16 const* t, int i, int n, uint* code) {
    *code = 0;
    int j = i + 1;
    if (j < n && t[j] == '#') {
        ++j;
        int d = 0;
        uint v = 0;
        while (j + d < n && d < 8 && isDigit(t[j + d])) v = v * 10 + uint(t[j + d++] - '0');
        if (d >= 1 && d <= 7) {
            if (j + d < n && t[j + d] == ';') {
                *code = v;
                return d + 3;
            }
            return 0;
        }
        if (d > 0 || j >= n || (t[j] != 'x' && t[j] != 'X')) return 0;
        ++j;
        int h = 0;
        v = 0;
        while (j + h < n && h < 7 && isHex(t[j + h])) {
            uchar16 const c = t[j + h++];
            v = v * 16 + uint(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        if (h < 1 || h > 6 || j + h >= n || t[j + h] != ';') return 0;
        *code = v;
        return h + 4;
    }
    int l = 0;
    while (j + l < n && isAsciiLetter(t[j + l])) ++l;
    if (l == 0 || j + l >= n || t[j + l] != ';') return 0;
    auto is = [&](const char* name) {
        int const len = int(qstrlen(name));
        if (len != l) return false;
        for (int k = 0; k < len; ++k)
            if (t[j + k] != uchar16(name[k])) return false;
        return true;
    };
    if (is("amp"))
        *code = '&';
    else if (is("lt"))
        *code = '<';
    else if (is("gt"))
        *code = '>';
    else if (is("quot"))
        *code = '"';
    else if (is("apos"))
        *code = '\'';
    else if (is("nbsp"))
        *code = ' ';
    return l + 2;
}

// Rules 2 to 4 from s into t: nothing they do makes the text longer. A tag
// is written tentatively from its "<"; at its ">" it is replaced, removed
// or (no ">" ever) kept. A "<" inside a tag opens no tag of its own but may
// start a break or cell end that ends at the same ">", as the passes did
// one after the other. Returns the length written.
int withoutTags(uchar16 const* s, int n, uchar16* t) {
    int w = 0;
    int tag = -1;       // where the pending tag's "<" is in t, -1: none
    int breakFrom = 0;  // where a break tag may start (after the last ">" of the text)
    int cellFrom = 0;   // where a cell end may start (after the last ">" a break did not take)
    dropper_t dropper(s, n);
    for (int i = 0; i < n; ++i) {
        uchar16 const c = s[i];
        if (c == '<') {
            int const end = dropper.endOf(i);
            if (end >= 0) {
                i = end - 1;
                continue;
            }
            if (tag < 0) {
                tag = w;
                breakFrom = cellFrom = w;
            }
            t[w++] = c;
            continue;
        }
        if (c != '>' || tag < 0) {
            t[w++] = c == '\n' ? uchar16(' ') : c;
            continue;
        }
        // A ">" ending the pending tag.
        int m = -1;
        for (int k = breakFrom; k < w; ++k)
            if (t[k] == '<' && isBreakTag(t, k, w)) {
                m = k;
                break;
            }
        if (m >= 0) {
            w = m;
            t[w++] = '\n';
            breakFrom = w;
        } else {
            for (int k = cellFrom; k < w; ++k)
                if (t[k] == '<' && isCellEnd(t, k, w)) {
                    m = k;
                    break;
                }
            if (m >= 0) {
                w = m;
                t[w++] = ' ';
                breakFrom = cellFrom = w;
            } else {
                w = tag;  // any other tag is removed
                tag = -1;
                continue;
            }
        }
        if (m == tag) tag = -1;  // the tag's own "<" went: what is left is text
    }
    return w;
}

// Rules 5 and 6 in place over u[0..w): what they write never overtakes what
// they read (a character read is written at most once, line ends held back
// pay for the empty line put before the next line, an entity is never
// shorter than what it names), so a large body is not held twice. Returns
// the length written, with the one line end finish() adds (u has room for
// it past w).
int decodedLines(uchar16* u, int w) {
    liner_t liner(u);
    for (int i = 0; i < w; ++i) {
        if (u[i] != '&') {
            liner.put(u[i]);
            continue;
        }
        uint code = 0;
        int const len = entityAt(u, i, w, &code);
        if (len == 0) {
            liner.put('&');
            continue;
        }
        if (code > 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
            if (code >= 0x10000) {
                liner.put(QChar::highSurrogate(code));
                liner.put(QChar::lowSurrogate(code));
            } else {
                liner.put(uchar16(code));
            }
        } else {
            for (int k = 0; k < len; ++k) liner.put(u[i + k]);
        }
        i += len - 1;
    }
    return liner.finish();
}

}  // namespace

QString html_to_text_t::convert(QString const& html) {
    QString uncommented;
    QString const& src = withoutComments(html, &uncommented) ? uncommented : html;
    QString text(src.size(), Qt::Uninitialized);
    int const w = withoutTags(src.utf16(), src.size(), reinterpret_cast<uchar16*>(text.data()));
    if (w == text.size()) text.resize(w + 1);  // room for the last line end
    text.truncate(decodedLines(reinterpret_cast<uchar16*>(text.data()), w));
    text.squeeze();
    return text;
}
