#include "optionspelling.h"

#include <QCommandLineParser>

namespace {

enum class Known { No, Flag, WithValue };

// What `parser` makes of `option` ("--port", "-p") given alone.
Known probe(QCommandLineParser &parser, const QString &option)
{
    const bool parsed = parser.parse({ QStringLiteral("orvik-flash"), option });
    if (!parser.unknownOptionNames().isEmpty())
        return Known::No;
    // Alone, an option that wants a value is missing it.
    return parsed ? Known::Flag : Known::WithValue;
}

// Whether the argument after `argument`, an option, is its value.
bool takesNext(QCommandLineParser &parser, const QString &argument)
{
    if (argument.startsWith(QLatin1String("--")))
        return !argument.contains(QLatin1Char('=')) && probe(parser, argument) == Known::WithValue;
    // Short options run together: the first that wants a value takes the rest of the word, or
    // the next argument when nothing is left of it.
    for (int i = 1; i < argument.size(); ++i) {
        const Known known = probe(parser, QStringLiteral("-") + argument.at(i));
        if (known == Known::No)
            return false;
        if (known == Known::WithValue)
            return i == argument.size() - 1;
    }
    return false;
}

} // namespace

QString singleDashLongOption(QCommandLineParser &parser, const QStringList &arguments)
{
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == QLatin1String("--"))
            break;
        if (argument.size() < 2 || !argument.startsWith(QLatin1Char('-')))
            continue;
        const QString name = argument.mid(1).section(QLatin1Char('='), 0, 0);
        // One letter is a short option's name, and a second dash makes it a long option already.
        if (!argument.startsWith(QLatin1String("--")) && name.size() > 1 &&
            probe(parser, QStringLiteral("--") + name) != Known::No)
            return QStringLiteral("%1 has one dash where a long option takes two: did you mean -%1?")
                .arg(argument);
        if (takesNext(parser, argument))
            ++i;
    }
    return {};
}
