#include "cli_args_t.h"

cli_args_t::cli_args_t(QStringList const& arguments) {
    bool optionsEnded = false;
    for (int i = 0; i < arguments.size() && error_.isEmpty(); ++i) {
        QString const arg = arguments.at(i);
        if (optionsEnded || !arg.startsWith(QLatin1String("-")) || arg == QLatin1String("-")) {
            words_ << arg;
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        if (arg == QLatin1String("-h")) {
            flags_.insert(QStringLiteral("--help"));
            continue;
        }
        if (!arg.startsWith(QLatin1String("--"))) {
            error_ = QStringLiteral("unknown option %1").arg(arg);
            break;
        }
        int const eq = arg.indexOf(QLatin1Char('='));
        QString const name = eq < 0 ? arg : arg.left(eq);
        if (options_.contains(name) || flags_.contains(name)) {
            error_ = QStringLiteral("option %1 given twice").arg(name);
            break;
        }
        if (flagNames().contains(name)) {
            if (eq >= 0)
                error_ = QStringLiteral("option %1 takes no value").arg(name);
            else
                flags_.insert(name);
            continue;
        }
        if (eq >= 0) {
            options_.insert(name, arg.mid(eq + 1));
        } else if (i + 1 < arguments.size()) {
            options_.insert(name, arguments.at(++i));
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

QSet<QString> const& cli_args_t::flagNames() {
    static const QSet<QString> names{QStringLiteral("--help"), QStringLiteral("--password-stdin"),
                                     QStringLiteral("--client-secret-stdin"), QStringLiteral("--json"),
                                     QStringLiteral("--all"), QStringLiteral("--once")};
    return names;
}
