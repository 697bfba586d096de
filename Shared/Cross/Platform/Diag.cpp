// Diag.cpp: the diagnostics service (see Diag.h).
//
// Messages are formatted to their full length, however long. The default sinks
// write with one fprintf each so that a message is not interleaved with other
// output of the same process. Nothing here allocates from the memory pools: a
// fatal message about exhausted memory must still get out.
#include "Platform/Diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The location is per thread: it belongs to the DiagFatal that follows on the same
// thread. The handlers are set by the host before it starts threads.
thread_local const char* s_pendingFile = nullptr;
thread_local int s_pendingLine = 0;
DiagTraceHandler s_traceHandler = nullptr;
DiagFatalHandler s_fatalHandler = nullptr;

std::string FormatMessage(const char* format, va_list arguments) {
    if (format == nullptr) {
        return std::string();
    }
    char small[512];
    va_list copy;
    va_copy(copy, arguments);
    int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0) {
        return std::string(format);
    }
    if (static_cast<size_t>(length) < sizeof small) {
        return std::string(small, static_cast<size_t>(length));
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, arguments);
    text.resize(static_cast<size_t>(length));
    return text;
}

} // namespace

void DiagSetLocation(const char* file, int line) {
    s_pendingFile = file;
    s_pendingLine = line;
}

void DiagFatal(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string message = FormatMessage(format, arguments);
    va_end(arguments);

    const char* file = s_pendingFile != nullptr ? s_pendingFile : "?";
    int line = s_pendingFile != nullptr ? s_pendingLine : 0;
    s_pendingFile = nullptr;
    s_pendingLine = 0;

    if (s_fatalHandler != nullptr) {
        s_fatalHandler(file, line, message.c_str());
    } else {
        std::fprintf(stderr, "FATAL %s:%d: %s\n", file, line, message.c_str());
    }
    std::fflush(stderr);
    std::abort();
}

void DiagTrace(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string message = FormatMessage(format, arguments);
    va_end(arguments);

    if (s_traceHandler != nullptr) {
        s_traceHandler(message.c_str());
    } else {
        std::fprintf(stderr, "%s\n", message.c_str());
    }
}

void DiagSetTraceHandler(DiagTraceHandler handler) {
    s_traceHandler = handler;
}

void DiagSetFatalHandler(DiagFatalHandler handler) {
    s_fatalHandler = handler;
}
