#pragma once
// Option parsing shared by every command. Each command declares its options
// in one table: the name, and whether it is a flag, takes one value or may be
// given several times. "--name VALUE" and "--name=VALUE" are the same;
// unknown options, stray words and missing values are usage errors.
#include <QMap>
#include <QSet>
#include <QStringList>

#include <vector>

namespace cli_engine {

enum class OptionKind {
    Flag,      // no value; "--name=..." is an unknown argument
    Value,     // one value; given again, the last one counts
    Repeated,  // every value given is kept, in the order given
};

struct OptionDef
{
    const char *name;
    OptionKind kind;
};

using OptionTable = std::vector<OptionDef>;

class Options
{
public:
    bool flag(const QString &name) const { return m_flags.contains(name); }
    bool has(const QString &name) const { return m_values.contains(name); }
    // The last value given, or fallback when the option was not given.
    QString value(const QString &name, const QString &fallback = QString()) const;
    // Every value given, in order (a Value option keeps only its last).
    QStringList values(const QString &name) const { return m_values.value(name); }

private:
    friend bool parse_options(const QStringList &, const OptionTable &, Options *, QString *);
    QSet<QString> m_flags;
    QMap<QString, QStringList> m_values;
};

// Parses args against table into *opts. On a usage error returns false with
// *error set to the line to print.
bool parse_options(const QStringList &args, const OptionTable &table, Options *opts, QString *error);

}  // namespace cli_engine
