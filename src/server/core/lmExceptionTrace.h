// Stack traces of exceptions for the server's log.
//
// Every exception thrown in the process records the throwing thread's stack at the moment it is built,
// because once inside a catch block the stack that led to the throw is gone. A handler that catches an
// exception calls LogExceptionTrace after its own one-line message.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "qnLogFile.h"

// Writes the trace of the exception being handled on this thread to the log, framed by empty lines; does
// nothing outside a catch block or when no trace was recorded.
void LogExceptionTrace();

// The edge of a command handler or thread: logs "Error in <Handler>: <message>" at Level, then the trace.
void LogHandlerError(const std::string& Handler, const std::exception& E, TInfoLevel Level = ilInfo);

// The frames recorded for the last exception thrown on this thread, one text line each (function and, when
// known, source file and line).
std::vector<std::string> LastExceptionTraceLines();

// The size of the largest unmapped region of this process's address space, read from /proc/self/maps.
uint64_t LargestFreeAddressRegion();
