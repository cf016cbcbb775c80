#pragma once
// The command line of smtp-notify: command words and options, in any order.
//
// Only the options the caller names exist: a flag takes no value, a value
// option takes the next argument (or "=value"), a repeated one may be given
// more than once. "-h", "-V" and "-q" stand for --help, --version and
// --quiet. "--" ends the options (later arguments are words). An unknown
// option, one given twice (unless repeated), or one that needs a value and
// has none makes the line invalid; error() names the option and, when one
// known name is close, suggests it.

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

class cli_args_t {
public:
    enum kind_t { Flag, Value, Repeated };
    using spec_t = QMap<QString, kind_t>;

    cli_args_t(QStringList const& arguments, spec_t const& known);

    bool isValid() const { return error_.isEmpty(); }
    QString const& error() const { return error_; }

    QStringList const& words() const { return words_; }
    bool has(QString const& name) const { return options_.contains(name) || flags_.contains(name); }
    // The (last) value of an option; values(): every one, in the given order.
    QString value(QString const& name) const { return options_.value(name).value(0); }
    QStringList values(QString const& name) const { return options_.value(name); }
    // Every option and flag given, with its leading "--".
    QStringList names() const;

    // The one candidate close to text (a small edit away, and closer than
    // every other), or an empty string.
    static QString closest(QString const& text, QStringList const& candidates);

private:
    QStringList words_;
    QMap<QString, QStringList> options_;
    QSet<QString> flags_;
    QString error_;
};
