// OstrelApi.h: the visibility mark of the configuration library's public interface.
//
// libostrel is built with hidden visibility; only classes and functions that carry
// OSTREL_API are exported next to the interpreter's C interface. Marking a whole class
// exports its members, its nested classes and its type information (hosts derive from
// Ostrel::Importer across the module boundary). This header defines nothing else.
#ifndef OSTREL_OSTRELAPI_H
#define OSTREL_OSTRELAPI_H

#if defined(__GNUC__)
#define OSTREL_API __attribute__((visibility("default")))
#define OSTREL_PRINTF_FORMAT(formatIndex, firstArgument)                                                     \
    __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define OSTREL_API
#define OSTREL_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

#endif
