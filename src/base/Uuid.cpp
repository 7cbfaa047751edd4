/*
 * libuuid generates the id and formats it on the stack.
 */
#include "base/Uuid.h"

#include <uuid/uuid.h>

#include "base/Logger.h"

std::string uuid() {
    uuid_t id;
    uuid_generate_time(id);
    // 36 characters and the NUL.
    char text[37];
    uuid_unparse_lower(id, text);
    Logger::getInstance()->debug("Generating uuid %s", text);
    return std::string(text);
}
