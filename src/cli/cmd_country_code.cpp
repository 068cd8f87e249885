/*
 * Reads the country code of the one unit on the given port and prints it, with exit 0 on an
 * answer, 1 on none and 2 on a usage error.
 */
#include "cli/cmd_engine.h"

#include "upgrade/upgradedev.h"

const char kCmdCountryCodeHelp[] =
    "country-code --port PORT\n"
    "  Reads the country code of the unit on PORT (command 0x74) and prints\n"
    "  it as 0x%02x. Exit 0 on success, 1 when the unit does not answer, 2 on\n"
    "  a usage error.\n";

using namespace cli_engine;

int cmd_country_code(const QStringList &args)
{
    static const OptionTable kOptions{{"--port", OptionKind::Value}};
    Options opts;
    QString error;
    // The parser's own message is printed if it has one; otherwise a missing or empty --port gets
    // the generic message.
    if (!parse_options(args, kOptions, &opts, &error) || opts.value("--port").isEmpty()) {
        err_line(error.isEmpty() ? "country-code needs --port PORT" : error);
        return kExitUsage;
    }
    const char kRtxUnit = 1;   // the code lives in units with an RTX radio
    UpgradeDev dev(opts.value("--port"), QString(), kRtxUnit);
    unsigned int code = 0;
    if (!dev.ReadCountryCode(&code)) {
        err_line("could not read the country code on " + opts.value("--port"));
        return kExitFailed;
    }
    // Example: code 5 prints "0x05"; a code above 0xff prints all of its digits.
    out_line(QString::asprintf("0x%02x", code));
    return kExitOk;
}
