// ExceptionName: the readable type of the exception being handled, for the
// error and debug lines of the units that catch whatever a library or the
// allocator may throw and carry on. Any thread.
#ifndef KELVO_EXCEPTION_NAME_H
#define KELVO_EXCEPTION_NAME_H

#include <string>

// The demangled type name of the exception being handled; "null" when there
// is none (called outside a handler, or a foreign exception).
std::string currentExceptionTypeName();

#endif
