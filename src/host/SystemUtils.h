// SystemUtils: the host's name, read from the system once and cached, for
// the batches' host name and server name.
#ifndef KELVO_SYSTEM_UTILS_H
#define KELVO_SYSTEM_UTILS_H

#include <string>

namespace SystemUtils {
// The host name; empty (and read again on the next call) while the system
// cannot tell it. Sender thread only.
std::string getHostName();
}  // namespace SystemUtils

#endif
