#pragma once
// The command line of smtp-notify: command words and options, in any order.
//
// "--name value" and "--name=value" set an option; the flags listed in
// flagNames() take no value; everything else is a word. "--" ends the
// options (later arguments are words). An option given twice, or one that
// needs a value and has none, makes the line invalid (error() says why).

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

class cli_args_t {
public:
    explicit cli_args_t(QStringList const& arguments);

    bool isValid() const { return error_.isEmpty(); }
    QString const& error() const { return error_; }

    QStringList const& words() const { return words_; }
    bool has(QString const& name) const { return options_.contains(name) || flags_.contains(name); }
    QString value(QString const& name) const { return options_.value(name); }
    // Every option and flag given, with its leading "--".
    QStringList names() const;

    static QSet<QString> const& flagNames();

private:
    QStringList words_;
    QMap<QString, QString> options_;
    QSet<QString> flags_;
    QString error_;
};
