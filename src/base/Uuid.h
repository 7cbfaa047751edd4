// uuid(): a new time-based (version 1) UUID as 36 lower-case characters, for
// the agent's identifier and the request uuids. Logs it at debug level. Any
// thread.
#ifndef KELVO_UUID_H
#define KELVO_UUID_H

#include <string>

std::string uuid();

#endif
