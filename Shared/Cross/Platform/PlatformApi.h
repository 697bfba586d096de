// PlatformApi.h: the visibility mark of the host-services layer's public interface.
//
// libostrel_platform is built with hidden visibility; only what carries PLATFORM_API
// is exported. Marking whole classes exports their type information too, which the
// run-time type test on streams (dynamic_cast to MemoryStream) needs across modules.
// This header defines nothing else.
#ifndef PLATFORM_PLATFORMAPI_H
#define PLATFORM_PLATFORMAPI_H

#if defined(__GNUC__)
#define PLATFORM_API __attribute__((visibility("default")))
#define PLATFORM_PRINTF_FORMAT(formatIndex, firstArgument)                                                   \
    __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define PLATFORM_API
#define PLATFORM_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

#endif
