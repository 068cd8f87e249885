/*
 * Matches each command-line word against an option table and files it into an Options object, with
 * flags in a set and values in per-name lists. parse_options splits "--name=VALUE" before the
 * lookup, so both spellings reach the same definition.
 */
#include "cli/options.h"

namespace cli_engine {

namespace {
// Linear search by exact name; the first matching entry wins, and null means the word is no option
// of this table.
const OptionDef *find_option(const OptionTable &table, const QString &name)
{
    for (const OptionDef &def : table) {
        if (name == QLatin1String(def.name))
            return &def;
    }
    return nullptr;
}
}  // namespace

QString Options::value(const QString &name, const QString &fallback) const
{
    const auto it = m_values.constFind(name);
    // A name with no list, or with an empty one, yields fallback; otherwise the last entry, which
    // is the only one for a Value option.
    return it == m_values.constEnd() || it->isEmpty() ? fallback : it->last();
}

bool parse_options(const QStringList &args, const OptionTable &table, Options *opts, QString *error)
{
    for (int i = 0; i < args.size(); ++i) {
        QString name = args.at(i);
        QString value;
        bool inlineValue = false;
        const int eq = name.indexOf('=');
        // Only words starting with "--" are split. For example, "--port=COM3" gives name "--port"
        // and value "COM3"; any other word is looked up whole.
        if (name.startsWith("--") && eq > 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
            inlineValue = true;
        }
        const OptionDef *def = find_option(table, name);
        if (def && def->kind == OptionKind::Flag && !inlineValue) {
            opts->m_flags.insert(name);
            continue;
        }
        // A flag written with "=value" lands here and is reported with the whole original word.
        if (!def || def->kind == OptionKind::Flag) {
            *error = "unknown argument: " + args.at(i);
            return false;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                *error = name + " needs a value";
                return false;
            }
            // The next word is taken even if it starts with "--", so "--port --dry-run" stores
            // "--dry-run" as the port.
            value = args.at(++i);
        }
        QStringList &values = opts->m_values[name];
        // "--x a --x b" keeps only "b" for a Value option; a Repeated option keeps "a" then "b".
        if (def->kind == OptionKind::Value)
            values.clear();
        values << value;
    }
    return true;
}

}  // namespace cli_engine
