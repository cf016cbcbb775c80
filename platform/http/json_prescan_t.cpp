#include "json_prescan_t.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// One open object or array. An object's keys are kept as 8 bytes each (a
// seeded 32-bit hash of the unescaped key, its offset, whether its value is
// a container) and compared when the object closes: equal hashes are
// decoded again and compared exactly. Every key costs at least 6 bytes of
// text, so the scan holds less than 2 bytes per byte of text.
struct frame_t {
    bool object = false;
    bool expectKey = false;   // in an object: the next string is a key
    bool keyPending = false;  // a key read, its value not begun
    bool afterColon = false;  // the key's ":" seen
    int keyOffset = 0;
    std::uint32_t keyHash = 0;
    std::vector<std::uint64_t> keys;  // hash << 32 | offset << 1 | container
};

std::uint32_t hashSeed() {
    static std::uint32_t const seed = [] {
        std::random_device device;
        return std::uint32_t(device());
    }();
    return seed;
}

std::uint32_t hashKey(std::u16string const& key) {
    std::uint32_t h = hashSeed() ^ std::uint32_t(key.size());
    for (char16_t u : key) {
        h ^= u;
        h *= 0x9e3779b1u;
        h ^= h >> 15;
    }
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

void appendCodePoint(std::u16string* out, char32_t cp) {
    if (cp < 0x10000) {
        out->push_back(char16_t(cp));
    } else {
        cp -= 0x10000;
        out->push_back(char16_t(0xd800 + (cp >> 10)));
        out->push_back(char16_t(0xdc00 + (cp & 0x3ff)));
    }
}

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One UTF-8 sequence at text[i]: its code point and length; an invalid one
// counts as U+FFFD of one byte (Qt refuses such a text anyway).
int decodeUtf8(unsigned char const* text, int n, int i, char32_t* cp) {
    unsigned char const c = text[i];
    int length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    if (length == 0 || i + length > n) {
        *cp = 0xfffd;
        return 1;
    }
    char32_t value = c & (0x7f >> length);
    for (int k = 1; k < length; ++k) {
        if ((text[i + k] & 0xc0) != 0x80) {
            *cp = 0xfffd;
            return 1;
        }
        value = (value << 6) | (text[i + k] & 0x3f);
    }
    static char32_t const least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
        *cp = 0xfffd;
        return 1;
    }
    *cp = value;
    return length;
}

// The string whose opening quote is at text[i]; returns the index after its
// closing quote (n when it does not close). With out, its content unescaped.
int readString(unsigned char const* text, int n, int i, std::u16string* out) {
    ++i;
    while (i < n) {
        unsigned char const c = text[i];
        if (c == '"') return i + 1;
        if (c == '\\') {
            if (i + 1 >= n) return n;
            unsigned char const e = text[i + 1];
            if (e == 'u') {
                int value = 0;
                bool ok = i + 5 < n;
                for (int k = 0; ok && k < 4; ++k) {
                    int const h = hexValue(text[i + 2 + k]);
                    ok = h >= 0;
                    value = value * 16 + h;
                }
                if (!ok) {  // not an escape Qt takes: the text is refused by Qt
                    i += 2;
                    continue;
                }
                if (out) out->push_back(char16_t(value));
                i += 6;
                continue;
            }
            if (out) {
                char16_t const plain = e == 'b'   ? u'\b'
                                       : e == 'f' ? u'\f'
                                       : e == 'n' ? u'\n'
                                       : e == 'r' ? u'\r'
                                       : e == 't' ? u'\t'
                                                  : char16_t(e);
                out->push_back(plain);
            }
            i += 2;
            continue;
        }
        if (!out || c < 0x80) {
            // A byte of a multi-byte sequence is never '"' or '\': skipping bytes is safe.
            if (out) out->push_back(char16_t(c));
            ++i;
            continue;
        }
        char32_t cp = 0;
        i += decodeUtf8(text, n, i, &cp);
        appendCodePoint(out, cp);
    }
    return n;
}

// A value begins in the frame: records the key it belongs to.
void valueBegins(frame_t* frame, bool container) {
    if (!frame || !frame->object || !frame->keyPending || !frame->afterColon) return;
    frame->keyPending = false;
    frame->keys.push_back(
        std::uint64_t(frame->keyHash) << 32 | std::uint64_t(frame->keyOffset) << 1 | (container ? 1u : 0u));
}

// The object's keys are all read: the offset of the first key met again
// when it or an earlier value of it is a container, or -1.
int repeatedKey(unsigned char const* text, int n, std::vector<std::uint64_t>* keys) {
    std::sort(keys->begin(), keys->end());
    int first = -1;
    struct seen_t {
        bool container = false;
    };
    for (std::size_t a = 0; a < keys->size();) {
        std::size_t b = a + 1;
        bool container = (*keys)[a] & 1;
        while (b < keys->size() && ((*keys)[b] >> 32) == ((*keys)[a] >> 32)) {
            container = container || ((*keys)[b] & 1);
            ++b;
        }
        if (b - a > 1 && container) {
            // Equal hashes, in text order (the sort kept it): compare exactly.
            std::unordered_map<std::u16string, seen_t> exact;
            for (std::size_t k = a; k < b; ++k) {
                int const offset = int(((*keys)[k] >> 1) & 0x7fffffff);
                bool const isContainer = (*keys)[k] & 1;
                std::u16string key;
                readString(text, n, offset, &key);
                auto const found = exact.find(key);
                if (found == exact.end()) {
                    exact.emplace(std::move(key), seen_t{isContainer});
                    continue;
                }
                if (found->second.container || isContainer) {
                    if (first < 0 || offset < first) first = offset;
                    break;
                }
            }
        }
        a = b;
    }
    keys->clear();
    keys->shrink_to_fit();
    return first;
}

// The offset of the first repeated container key or of the first container
// opened past depth levels, or -1.
int scan(QByteArray const& utf8, std::size_t depth) {
    auto const* text = reinterpret_cast<unsigned char const*>(utf8.constData());
    int const n = utf8.size();
    std::vector<frame_t> stack;
    std::u16string key;
    int i = 0;
    while (i < n) {
        unsigned char const c = text[i];
        frame_t* top = stack.empty() ? nullptr : &stack.back();
        switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r': ++i; break;
        case '"':
            if (top && top->object && top->expectKey) {
                key.clear();
                top->keyOffset = i;
                i = readString(text, n, i, &key);
                top->keyHash = hashKey(key);
                top->expectKey = false;
                top->keyPending = true;
                top->afterColon = false;
                break;
            }
            valueBegins(top, false);
            i = readString(text, n, i, nullptr);
            break;
        case ':':
            if (top && top->object) top->afterColon = true;
            ++i;
            break;
        case ',':
            if (top && top->object) {
                top->expectKey = true;
                top->keyPending = false;
                top->afterColon = false;
            }
            ++i;
            break;
        case '{':
        case '[':
            valueBegins(top, true);
            if (stack.size() >= depth) return i;
            stack.emplace_back();
            stack.back().object = c == '{';
            stack.back().expectKey = c == '{';
            ++i;
            break;
        case '}':
        case ']':
            if (!stack.empty()) {
                if (stack.back().object) {
                    int const repeated = repeatedKey(text, n, &stack.back().keys);
                    if (repeated >= 0) return repeated;
                }
                stack.pop_back();
            }
            ++i;
            break;
        default:  // a number, true, false, null (or something Qt refuses)
            valueBegins(top, false);
            ++i;
            break;
        }
    }
    // Objects left open (the text is malformed, but its keys were read).
    for (auto frame = stack.rbegin(); frame != stack.rend(); ++frame)
        if (frame->object) {
            int const repeated = repeatedKey(text, n, &frame->keys);
            if (repeated >= 0) return repeated;
        }
    return -1;
}

}  // namespace

int json_prescan_t::repeatedContainerKey(QByteArray const& utf8) { return scan(utf8, std::size_t(-1)); }

int json_prescan_t::refusedAt(QByteArray const& utf8, int depth) { return scan(utf8, std::size_t(qMax(depth, 0))); }

QJsonDocument json_prescan_t::parse(QByteArray const& utf8, QJsonParseError* error, qint64 maxBytes, int depth) {
    int const offset = maxBytes >= 0 && utf8.size() > maxBytes ? int(maxBytes) : refusedAt(utf8, depth);
    if (offset >= 0) {
        if (error) {
            error->error = QJsonParseError::IllegalValue;
            error->offset = offset;
        }
        return QJsonDocument();
    }
    return QJsonDocument::fromJson(utf8, error);
}
