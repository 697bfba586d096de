// Diag.h: the diagnostics service, fatal errors and trace notes.
//
// A fatal diagnostic is two calls: DiagSetLocation with the source file and line,
// then DiagFatal with a printf-style message. DiagFatal never returns. By default it
// writes "FATAL <file>:<line>: <message>" and a line feed to standard error and
// aborts. DiagTrace writes its message and a line feed to standard error and
// returns. A host may route either kind elsewhere with a handler.
//
// The pending location is kept per thread, so that a fatal diagnostic reports the
// place its own thread set. The handlers are process-wide and unguarded: set them
// before starting threads that report.
#ifndef PLATFORM_DIAG_H
#define PLATFORM_DIAG_H

#include "Platform/PlatformApi.h"

// Receives a trace note (without the line feed).
typedef void (*DiagTraceHandler)(const char* message);
// Receives a fatal diagnostic. If it returns, the process is aborted all the same;
// a handler may instead leave by throwing (a host that must unwind, or a test).
typedef void (*DiagFatalHandler)(const char* file, int line, const char* message);

// Records where the next fatal message comes from. The file text must outlive the
// DiagFatal call that follows (a string literal such as __FILE__ does).
PLATFORM_API void DiagSetLocation(const char* file, int line);

// Formats the message, hands it to the fatal handler (or writes it to standard
// error) and aborts. Without a preceding DiagSetLocation the location reads "?:0".
[[noreturn]] PLATFORM_API void DiagFatal(const char* format, ...) PLATFORM_PRINTF_FORMAT(1, 2);

// Formats the message and hands it to the trace handler (or writes it and a line
// feed to standard error).
PLATFORM_API void DiagTrace(const char* format, ...) PLATFORM_PRINTF_FORMAT(1, 2);

// A null handler restores the default (standard error).
PLATFORM_API void DiagSetTraceHandler(DiagTraceHandler handler);
PLATFORM_API void DiagSetFatalHandler(DiagFatalHandler handler);

#endif
