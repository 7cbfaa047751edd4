/*
 * Asks the C++ ABI runtime for the handled type and falls back to its mangled name.
 */
#include "base/ExceptionName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

std::string currentExceptionTypeName() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "null";
    int status = 0;
    char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && readable != nullptr ? readable : type->name();
    // The demangler allocates with malloc; name already holds a copy.
    std::free(readable);
    return name;
}
