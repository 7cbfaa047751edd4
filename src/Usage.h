// Usage: the text of `kelvo-agent --help`, made from the tables of the
// command-line options and of the file-only settings so that it cannot miss
// one. Any thread.
#ifndef KELVO_USAGE_H
#define KELVO_USAGE_H

#include <string>

namespace Usage {

std::string text();

}  // namespace Usage

#endif
