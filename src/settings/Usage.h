// Usage: the text of `kelvo-agent --help`, made from the table of settings so
// that it cannot miss an option or a file-only setting. Any thread.
#ifndef KELVO_USAGE_H
#define KELVO_USAGE_H

#include <string>

namespace Usage {

std::string text();

}  // namespace Usage

#endif
