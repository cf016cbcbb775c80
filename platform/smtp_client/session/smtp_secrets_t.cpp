#include "smtp_secrets_t.h"

#include <algorithm>

namespace {

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

constexpr int window = 8;

}  // namespace

constexpr char smtp_secrets_t::mask_text[];

void smtp_secrets_t::addSecret(QByteArray const& secret) {
    if (secret.isEmpty()) return;
    addWireForm(secret);  // a part of it quoted is masked too
    addWireForm(secret.toBase64());
}

void smtp_secrets_t::addWireForm(QByteArray const& base64) {
    if (base64.isEmpty() || forms_.contains(base64)) return;
    forms_ << base64;
    // Longest first, so that a secret inside another one never leaves a part behind.
    std::sort(
        forms_.begin(), forms_.end(), [](QByteArray const& a, QByteArray const& b) { return a.size() > b.size(); });
    if (!secrets_.contains(base64)) secrets_ << base64;
    std::sort(
        secrets_.begin(), secrets_.end(), [](QByteArray const& a, QByteArray const& b) { return a.size() > b.size(); });
}

QByteArray smtp_secrets_t::mask(QByteArray const& text) const {
    if (secrets_.isEmpty()) return text;
    QByteArray out = text;
    for (QByteArray const& s : secrets_) out.replace(s, mask_text);
    // Pieces of a window or more: a server that quotes the start, the end
    // or the middle of what it got. A piece inside a run of base64 takes
    // the whole run with it (what is left of it could still be decoded).
    QByteArray result;
    result.reserve(out.size());
    int i = 0;
    int const n = out.size();
    while (i < n) {
        int best = 0;
        if (i + window <= n) {
            QByteArray const head = out.mid(i, window);
            for (QByteArray const& f : forms_) {
                if (!f.contains(head)) continue;
                int len = window;
                while (i + len < n && f.contains(out.mid(i, len + 1))) ++len;
                best = std::max(best, len);
            }
        }
        if (best == 0) {
            result += out[i++];
            continue;
        }
        int end = i + best;
        if (std::all_of(out.begin() + i, out.begin() + end, isBase64Char)) {
            while (end < n && isBase64Char(out[end])) ++end;
            while (!result.isEmpty() && isBase64Char(result.back())) result.chop(1);
        }
        result += mask_text;
        i = end;
    }
    return result;
}
