// LogPropertiesCheck: what `--check` finds wrong with a logger.properties
// file, without any of the side effects a start has. log4cpp opens every
// appender's file as it reads the properties (creating it, and its owner
// becomes whoever ran the check: root, under sudo, which then keeps the
// agent's user from writing its own log). So the check reads the properties
// as log4cpp does, has log4cpp try a copy in which every file is /dev/null
// and nothing connects anywhere, and looks at each appender's file and
// folder itself.
//
// Main thread only, in `--check`, before anything else of the agent runs:
// it configures log4cpp's categories (with the harmless copy).
#ifndef KELVO_LOG_PROPERTIES_CHECK_H
#define KELVO_LOG_PROPERTIES_CHECK_H

#include <string>
#include <vector>

namespace LogPropertiesCheck {

// The problems a start would have with the properties file at `path`, one
// text each, none when it is fine: the file cannot be read, log4cpp rejects
// it, or an appender's file could not be written (the file, or its folder,
// is missing or not writable for this process).
std::vector<std::string> problems(const std::string& path);

}  // namespace LogPropertiesCheck

#endif
