/*
 * Builds the help text in one string stream: fixed prose first, then two lists drawn from the rows
 * of the settings table, then a pointer to the README. The first list takes the rows that have a
 * command-line prefix, the second takes the rows without one and wraps their keys. The finished
 * text is returned as a string; printing it is left to the caller.
 */
#include "settings/Usage.h"

#include <iomanip>
#include <sstream>

#include "base/AgentConstants.h"
#include "settings/SettingsTable.h"

std::string Usage::text() {
    std::ostringstream out;
    out << "kelvo-agent " << agent::VERSION << ": monitoring agent for web-server hosts.\n"
        << "\n"
        << "Probes inside web applications send one JSON record per finished request over TCP\n"
        << "(NUL-terminated messages). Every send_interval seconds the agent turns them into one\n"
        << "batch per application key, adds host CPU, load and memory samples, and PUTs each batch\n"
        << "to the collector over HTTP(S); in offline mode it appends the records to daily files.\n"
        << "\n"
        << "Usage:\n"
        << "  kelvo-agent [-kelvo.<option>=<value> ...]   run the agent (in the foreground)\n"
        << "  kelvo-agent --check [--quiet] [-kelvo.<option>=<value> ...]\n"
        << "                                  check the files and settings, print them, start nothing;\n"
        << "                                  with --quiet print only the problems (the service runs\n"
        << "                                  it before each start, and a problem stops the start)\n"
        << "  kelvo-agent --version           print the version\n"
        << "  kelvo-agent --help              print this text\n"
        << "The command (--check, --version, --help) must be the first argument.\n"
        << "\n"
        << "Files:\n"
        << "  " << agent::LOGGER_PROPERTIES << "   logging (log4cpp properties, category kelvo-agent)\n"
        << "  " << agent::CONFIG_FILE << "          settings (libconfig syntax)\n"
        << "Both must exist and be readable for the agent to start (exit status 78 otherwise).\n"
        << "\n"
        << "Options (the command line wins over the file, the file over the built-in default;\n"
        << "only the first seven arguments after the program name are read):\n";
    // byProperty() holds only rows with an option, so the string is never built from a null
    // prefix. "-kelvo.port=<value>" has 19 characters and gets 21 spaces; a text over 40 would be
    // kept whole and push its key right.
    for (const Setting* setting : SettingsTable::byProperty())
        out << "  " << std::left << std::setw(40) << (setting->option + std::string("<value>")) << setting->key << "\n";
    // Written by hand, not taken from the rows: a change to either prefix in the table has to be
    // repeated here.
    out << "Note the two names that differ from their setting: -kelvo.offline_dir= sets\n"
        << "offline_log_dir and -kelvo.ssl_tls_insecure_prefix= sets ssl_tls_insecure.\n"
        << "\n"
        << "Settings read from " << agent::CONFIG_FILE << " only:\n";
    std::string line = " ";
    for (const Setting& setting : SettingsTable::all()) {
        if (!setting.fileOnly()) continue;
        const std::string key = setting.key;
        // The 1 is the space before the key. At 70 characters a key of 7 still fits, one of 8
        // starts a new line.
        if (line.size() + key.size() + 1 > 78) {
            out << line << "\n";
            line = " ";
        }
        line += " " + key;
    }
    // The loop writes a line only when the next key overflows it, so the last one is still pending
    // here.
    out << line << "\n"
        << "\n"
        << "Every setting, its default and its meaning are described in README.md (installed\n"
        << "with the package under /usr/share/doc/kelvo-agent/).\n";
    return out.str();
}
