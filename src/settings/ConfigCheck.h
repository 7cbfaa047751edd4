// ConfigCheck: what `kelvo-agent --check` does. Reads the logger properties
// and the configuration the way a start would, with the same command-line
// options, prints every effective setting with where it comes from (command
// line, file or default), and lists what a start would trip on: missing or
// unparsable files, values of the wrong type or out of range, CA files that
// cannot be read, an offline or spool folder that cannot be written.
//
// It starts no thread, binds no port, sends nothing and never writes through
// the agent's Logger: everything it has to say goes to `out`, and nothing
// reaches the agent's log files (log4cpp does open the appenders' files to
// try the properties, as a start would).
//
// Main thread only, before anything else of the agent runs.
#ifndef KELVO_CONFIG_CHECK_H
#define KELVO_CONFIG_CHECK_H

#include <ostream>

namespace ConfigCheck {

// `argv` is read like the agent's own vector: argv[0] stands for the program
// name and at most the seven entries after it are options. Writes the report
// to `out`; returns the exit status: 0 when nothing is wrong, 1 otherwise.
int run(char** argv, std::ostream& out);

}  // namespace ConfigCheck

#endif
