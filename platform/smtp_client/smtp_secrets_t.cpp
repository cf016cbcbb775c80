#include "smtp_secrets_t.h"

#include <algorithm>

namespace {

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

constexpr int window = 8;

} // namespace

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
    std::sort(forms_.begin(), forms_.end(), [](QByteArray const& a, QByteArray const& b) { return a.size() > b.size(); });
    if (!secrets_.contains(base64)) secrets_ << base64;
    std::sort(secrets_.begin(), secrets_.end(),
              [](QByteArray const& a, QByteArray const& b) { return a.size() > b.size(); });
}

QByteArray smtp_secrets_t::mask(QByteArray const& text) const {
    if (secrets_.isEmpty()) return text;
    QByteArray out = text;
    for (QByteArray const& s : secrets_) out.replace(s, mask_text);
    // Runs of base64 that overlap a wire form by a window or more: a server
    // that quotes the start, the end or the middle of what it got.
    QByteArray result;
    result.reserve(out.size());
    int i = 0;
    while (i < out.size()) {
        if (!isBase64Char(out[i])) {
            result += out[i++];
            continue;
        }
        int j = i;
        while (j < out.size() && isBase64Char(out[j])) ++j;
        QByteArray const run = out.mid(i, j - i);
        bool secret = false;
        for (int k = 0; !secret && k + window <= run.size(); ++k) {
            QByteArray const piece = run.mid(k, window);
            for (QByteArray const& f : forms_)
                if (f.contains(piece)) {
                    secret = true;
                    break;
                }
        }
        result += secret ? QByteArray(mask_text) : run;
        i = j;
    }
    return result;
}
