/*
 * Sorts command-line arguments into plain words, flags and options with values, checking each
 * option against a table of known names and kinds. The constructor does all the parsing in one
 * pass and stops at the first error, keeping its text; what was read before that stays stored. An
 * unknown option is compared with the known names by edit distance, so that the message can
 * suggest a likely one.
 */
#include "cli_args_t.h"

#include <algorithm>
#include <vector>

namespace {

// Optimal string alignment: insertions, deletions, substitutions and
// swaps of neighbours ("sned" is one edit from "send"), letter case ignored.
int editDistance(QString const& a, QString const& b) {
    int const n = int(a.size()), m = int(b.size());
    // Cell d[i][j] holds the distance between the first i letters of a and the first j of b, so
    // the first row and column are pure insertions or deletions.
    std::vector<std::vector<int>> d(size_t(n) + 1, std::vector<int>(size_t(m) + 1));
    for (int i = 0; i <= n; ++i) d[size_t(i)][0] = i;
    for (int j = 0; j <= m; ++j) d[0][size_t(j)] = j;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= m; ++j) {
            int const cost = a.at(i - 1).toLower() == b.at(j - 1).toLower() ? 0 : 1;
            int& v = d[size_t(i)][size_t(j)];
            v = std::min({d[size_t(i - 1)][size_t(j)] + 1, d[size_t(i)][size_t(j - 1)] + 1,
                d[size_t(i - 1)][size_t(j - 1)] + cost});
            // For "sned" and "send", cell (3,3) finds "ne" against "en" and takes d[1][1] + 1 = 1,
            // where substitutions alone would cost 2.
            if (i > 1 && j > 1 && a.at(i - 1).toLower() == b.at(j - 2).toLower() &&
                a.at(i - 2).toLower() == b.at(j - 1).toLower())
                v = std::min(v, d[size_t(i - 2)][size_t(j - 2)] + 1);
        }
    return d[size_t(n)][size_t(m)];
}

QString shortName(QString const& arg) {
    if (arg == QLatin1String("-h")) return QStringLiteral("--help");
    if (arg == QLatin1String("-V")) return QStringLiteral("--version");
    if (arg == QLatin1String("-q")) return QStringLiteral("--quiet");
    return QString();
}

}  // namespace

cli_args_t::cli_args_t(QStringList const& arguments, spec_t const& known) {
    bool optionsEnded = false;
    for (int i = 0; i < arguments.size() && error_.isEmpty(); ++i) {
        QString const arg = arguments.at(i);
        // A lone "-" counts as a word, and so does everything after "--", even when it starts with
        // a dash.
        if (optionsEnded || !arg.startsWith(QLatin1String("-")) || arg == QLatin1String("-")) {
            words_ << arg;
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        int const eq = arg.indexOf(QLatin1Char('='));
        QString name = eq < 0 ? arg : arg.left(eq);
        // Short options are matched whole, so "-q=1" or "-qV" gives an empty name and is reported
        // as unknown.
        if (!arg.startsWith(QLatin1String("--"))) name = shortName(arg);
        if (name.isEmpty() || !known.contains(name)) {
            QString const given = name.isEmpty() ? arg : name;
            error_ = QStringLiteral("unknown option %1").arg(given);
            QString const close = closest(given, known.keys());
            if (!close.isEmpty()) error_ += QStringLiteral(" (did you mean %1?)").arg(close);
            break;
        }
        kind_t const kind = known.value(name);
        // Only the Repeated kind may occur again; its values collect in the order given.
        if (kind != Repeated && has(name)) {
            error_ = QStringLiteral("option %1 given twice").arg(name);
            break;
        }
        if (kind == Flag) {
            if (eq >= 0)
                error_ = QStringLiteral("option %1 takes no value").arg(name);
            else
                flags_.insert(name);
            continue;
        }
        if (eq >= 0) {
            // Only the first "=" splits, so "--a=b=c" has the value "b=c", and "--a=" stores an
            // empty one.
            options_[name] << arg.mid(eq + 1);
        } else if (i + 1 < arguments.size()) {
            // The next argument is taken as the value whatever it looks like, even with a leading
            // dash, and the index moves on so that it is not parsed again.
            options_[name] << arguments.at(++i);
        } else {
            error_ = QStringLiteral("option %1 needs a value").arg(name);
        }
    }
}

QStringList cli_args_t::names() const {
    QStringList out = options_.keys();
    for (QString const& f : flags_) out << f;
    out.sort();
    return out;
}

QString cli_args_t::closest(QString const& text, QStringList const& candidates) {
    // Within two edits, and within a third of the word: "setings" finds
    // "settings", "ls" finds nothing.
    int const limit = std::min(2, std::max(1, int(text.size()) / 3));
    QString best;
    int bestDistance = limit + 1;
    bool tie = false;
    for (QString const& c : candidates) {
        int const d = editDistance(text, c);
        if (d < bestDistance) {
            best = c;
            bestDistance = d;
            tie = false;
        } else if (d == bestDistance && c != best) {
            tie = true;
        }
    }
    return tie || bestDistance > limit ? QString() : best;
}
