// ConfigCheck: what `kelvo-agent --check` does. Reads the logger properties
// and the configuration the way a start would, with the same command-line
// options, prints every effective setting with where it comes from (command
// line, file or default), and lists what a start would trip on: missing or
// unparsable files, values of the wrong type or out of range, CA files that
// cannot be read, an offline or spool folder that cannot be written.
//
// It starts no thread, binds no port, sends nothing, creates no file or
// folder and never writes through the agent's Logger: everything it has to
// say goes to `out` (LogPropertiesCheck tries the logger properties without
// opening the files they name).
//
// Main thread only, before anything else of the agent runs.
#ifndef KELVO_CONFIG_CHECK_H
#define KELVO_CONFIG_CHECK_H

#include <ostream>

namespace ConfigCheck {

// `argv` is read like the agent's own vector: argv[0] stands for the program
// name and at most the seven entries after it are options. Writes the report
// to `out`, or with `quiet` only the problems and their count (nothing when
// there are none); returns the exit status: 0 when nothing is wrong, 1
// otherwise.
int run(char** argv, std::ostream& out, bool quiet = false);

}  // namespace ConfigCheck

#endif
