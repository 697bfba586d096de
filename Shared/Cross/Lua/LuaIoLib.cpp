/*
** LuaIoLib.cpp: the io and os libraries (luaopen_io opens both, in that
** order of registration: os first, then io).
**
** io wraps C streams in userdata whose metatable is registered under
** LUA_FILEHANDLE; a handle starts with its FILE* so that host code written
** for the classic FILE** layout can still read it. The default input and
** output live in a private table shared as upvalue by the io functions, so
** they are not visible from scripts. os offers exactly clock, date,
** difftime, execute, getenv, remove, rename, time and tmpname.
**
** What this file does not do: there is no exit and no setlocale (a hosted
** interpreter must neither end the process nor change its locale), no
** buffering control and no dynamic-library loading. Everything is built on
** the public C API only.
*/
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include <unistd.h>

#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Lua/lualib.h"

namespace {

/* ---------------------------------------------------------------------
** File handles
** ------------------------------------------------------------------- */

enum class StreamKind : unsigned char {
    Regular,  // fopen or tmpfile: closed with fclose
    Pipe,     // popen: must be closed with pclose, never fclose
    Standard, // stdin, stdout, stderr: never closed by the library
};

struct FileHandle {
    FILE* stream; // first member, null once closed
    StreamKind kind;
};

constexpr const char* kDefaultInputKey = "input";
constexpr const char* kDefaultOutputKey = "output";

int AbsoluteIndex(lua_State* L, int index) {
    return (index < 0 && index > LUA_REGISTRYINDEX) ? lua_gettop(L) + index + 1 : index;
}

/* the handle at index, or null when the value is anything but a file handle */
FileHandle* ToHandle(lua_State* L, int index) {
    index = AbsoluteIndex(L, index);
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
        return nullptr;
    luaL_getmetatable(L, LUA_FILEHANDLE);
    bool isFile = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return isFile ? static_cast<FileHandle*>(lua_touserdata(L, index)) : nullptr;
}

FileHandle* CheckHandle(lua_State* L, int index) {
    FileHandle* handle = ToHandle(L, index);
    if (handle == nullptr)
        luaL_argerror(L, index, "bad file");
    return handle;
}

FILE* CheckOpenStream(lua_State* L, int index) {
    FileHandle* handle = CheckHandle(L, index);
    if (handle->stream == nullptr)
        luaL_error(L, "attempt to use a closed file");
    return handle->stream;
}

/* pushes a closed handle; the caller stores the stream once it is open, so
   that a failed open still leaves a well-formed (closed) userdata behind */
FileHandle* NewHandle(lua_State* L, StreamKind kind) {
    auto* handle = static_cast<FileHandle*>(lua_newuserdata(L, sizeof(FileHandle)));
    handle->stream = nullptr;
    handle->kind = kind;
    luaL_getmetatable(L, LUA_FILEHANDLE);
    lua_setmetatable(L, -2);
    return handle;
}

/* the classic result convention: true, or nil plus message plus errno */
int PushResult(lua_State* L, bool ok, const char* filename) {
    if (ok) {
        lua_pushboolean(L, 1);
        return 1;
    }
    int error = errno;
    lua_pushnil(L);
    if (filename != nullptr)
        lua_pushfstring(L, "%s: %s", filename, std::strerror(error));
    else
        lua_pushstring(L, std::strerror(error));
    lua_pushnumber(L, error);
    return 3;
}

/* C says a stream is gone after fclose even when it fails, so the handle
   is marked closed either way: touching it again would be undefined */
bool ReleaseStream(FileHandle* handle) {
    FILE* stream = handle->stream;
    handle->stream = nullptr;
    if (handle->kind == StreamKind::Pipe)
        return pclose(stream) != -1;
    return std::fclose(stream) == 0;
}

int CloseFileHandle(lua_State* L, FileHandle* handle) {
    if (handle->kind == StreamKind::Standard) {
        // the standard streams belong to the host: report failure, keep them open
        lua_pushnil(L);
        lua_pushstring(L, "cannot close standard file");
        lua_pushnumber(L, EBADF);
        return 3;
    }
    return PushResult(L, ReleaseStream(handle), nullptr);
}

/* pushes the default input or output handle (upvalue 1 holds the defaults) */
void PushDefaultFile(lua_State* L, const char* key) {
    lua_pushstring(L, key);
    lua_rawget(L, lua_upvalueindex(1));
}

/* the open stream of the default file, which is left on the stack top so
   that it stays referenced while it is used */
FILE* PushDefaultStream(lua_State* L, const char* key) {
    PushDefaultFile(L, key);
    return CheckOpenStream(L, -1);
}

/* ---------------------------------------------------------------------
** Reading
** ------------------------------------------------------------------- */

/* holds the stream's lock across a run of unlocked character reads */
class StreamLock {
public:
    explicit StreamLock(FILE* stream) : stream_(stream) { flockfile(stream_); }
    ~StreamLock() { funlockfile(stream_); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    FILE* stream_;
};

/* Each reader leaves exactly one value on the stack, nil when it fails, so
   a failing format never disturbs the results of the formats before it. */

bool ReadLine(lua_State* L, FILE* stream) {
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    bool readSomething = false;
    bool endOfLine = false;
    {
        StreamLock lock(stream);
        int c = 0;
        while (!endOfLine && c != EOF) {
            char* block = luaL_prepbuffer(&buffer);
            size_t used = 0;
            while (used < LUAL_BUFFERSIZE) {
                c = getc_unlocked(stream);
                if (c == EOF)
                    break;
                if (c == '\n') {
                    endOfLine = true;
                    break;
                }
                block[used++] = static_cast<char>(c);
            }
            luaL_addsize(&buffer, used);
            readSomething = readSomething || used > 0;
        }
    }
    luaL_pushresult(&buffer);
    if (endOfLine || readSomething)
        return true;
    lua_pop(L, 1);
    lua_pushnil(L);
    return false;
}

/* reads up to count bytes; an empty result counts as failure unless the
   caller wants the rest of the file, which may well be empty */
bool ReadBytes(lua_State* L, FILE* stream, size_t count, bool emptyIsSuccess) {
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    size_t total = 0;
    size_t got = 0;
    size_t wanted = 0;
    do {
        char* block = luaL_prepbuffer(&buffer);
        wanted = count < LUAL_BUFFERSIZE ? count : LUAL_BUFFERSIZE;
        got = std::fread(block, 1, wanted, stream);
        luaL_addsize(&buffer, got);
        total += got;
        count -= got;
    } while (count > 0 && got == wanted);
    luaL_pushresult(&buffer);
    if (total > 0 || emptyIsSuccess)
        return true;
    lua_pop(L, 1);
    lua_pushnil(L);
    return false;
}

/* a count of zero asks only whether anything is left to read */
bool TestEndOfFile(lua_State* L, FILE* stream) {
    int c = getc(stream);
    if (c == EOF) {
        lua_pushnil(L);
        return false;
    }
    ungetc(c, stream);
    lua_pushstring(L, "");
    return true;
}

/* numbers in files are read by the C library's scanner, which takes signs
   and exponents, unlike the interpreter's own numeral reader */
bool ReadNumber(lua_State* L, FILE* stream) {
    lua_Number value = 0;
    if (std::fscanf(stream, LUA_NUMBER_SCAN, &value) == 1) {
        lua_pushnumber(L, value);
        return true;
    }
    lua_pushnil(L);
    return false;
}

size_t ByteCount(lua_Number requested) {
    if (!(requested > 0))
        return 0; // also NaN
    if (requested >= static_cast<lua_Number>(SIZE_MAX))
        return SIZE_MAX;
    return static_cast<size_t>(requested);
}

/* formats are the arguments first .. first+count-1; reading stops at the
   first format that fails, whose result is nil */
int ReadFormats(lua_State* L, FILE* stream, int first, int count) {
    if (count == 0) {
        ReadLine(L, stream);
        return 1;
    }
    luaL_checkstack(L, count + LUA_MINSTACK, "too many arguments");
    int results = 0;
    bool success = true;
    for (int argument = first; argument < first + count && success; ++argument) {
        ++results;
        if (lua_type(L, argument) == LUA_TNUMBER) {
            size_t bytes = ByteCount(lua_tonumber(L, argument));
            success = bytes == 0 ? TestEndOfFile(L, stream) : ReadBytes(L, stream, bytes, false);
            continue;
        }
        const char* format = lua_tostring(L, argument);
        luaL_argcheck(L, format != nullptr && format[0] == '*', argument, "invalid option");
        switch (format[1]) { // only the letter after the star counts
        case 'n':
            success = ReadNumber(L, stream);
            break;
        case 'l':
            success = ReadLine(L, stream);
            break;
        case 'a':
            ReadBytes(L, stream, SIZE_MAX, true);
            break;
        case 'w':
            return luaL_error(L, "obsolete option `*w' to `read'");
        default:
            return luaL_argerror(L, argument, "invalid format");
        }
    }
    return results;
}

/* ---------------------------------------------------------------------
** Writing
** ------------------------------------------------------------------- */

/* after the first failed write nothing more is written, but every argument
   is still checked, so a bad argument is reported whatever happened before */
int WriteValues(lua_State* L, FILE* stream, int first, int count) {
    bool ok = true;
    for (int argument = first; argument < first + count; ++argument) {
        if (lua_type(L, argument) == LUA_TNUMBER) {
            // the same format as tostring, so written numbers read back alike
            ok = ok && std::fprintf(stream, LUA_NUMBER_FMT, lua_tonumber(L, argument)) > 0;
        } else {
            size_t length = 0;
            const char* text = luaL_checklstring(L, argument, &length);
            ok = ok && std::fwrite(text, 1, length, stream) == length;
        }
    }
    return PushResult(L, ok, nullptr);
}

/* ---------------------------------------------------------------------
** Line iterators
** ------------------------------------------------------------------- */

/* upvalue 1: the handle; upvalue 2: whether to close it at the end */
int LineIterator(lua_State* L) {
    auto* handle = static_cast<FileHandle*>(lua_touserdata(L, lua_upvalueindex(1)));
    if (handle->stream == nullptr)
        return luaL_error(L, "file is already closed");
    if (ReadLine(L, handle->stream))
        return 1;
    if (lua_toboolean(L, lua_upvalueindex(2)) && handle->kind != StreamKind::Standard)
        ReleaseStream(handle);
    return 0;
}

void PushLineIterator(lua_State* L, int handleIndex, bool closeAtEnd) {
    lua_pushvalue(L, handleIndex);
    lua_pushboolean(L, closeAtEnd);
    lua_pushcclosure(L, LineIterator, 2);
}

/* ---------------------------------------------------------------------
** File methods (no upvalues: they work only on their self argument)
** ------------------------------------------------------------------- */

int FileClose(lua_State* L) {
    FileHandle* handle = CheckHandle(L, 1);
    CheckOpenStream(L, 1);
    return CloseFileHandle(L, handle);
}

int FileFlush(lua_State* L) {
    return PushResult(L, std::fflush(CheckOpenStream(L, 1)) == 0, nullptr);
}

int FileLines(lua_State* L) {
    CheckOpenStream(L, 1);
    PushLineIterator(L, 1, false);
    return 1;
}

int FileRead(lua_State* L) {
    FILE* stream = CheckOpenStream(L, 1);
    return ReadFormats(L, stream, 2, lua_gettop(L) - 1);
}

int FileSeek(lua_State* L) {
    static const char* const kWhenceNames[] = {"set", "cur", "end"};
    static const int kWhenceValues[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    FILE* stream = CheckOpenStream(L, 1);
    const char* whenceName = luaL_optstring(L, 2, "cur");
    lua_Number offset = luaL_optnumber(L, 3, 0);
    int whence = -1;
    for (int i = 0; i < 3; ++i) {
        if (std::strcmp(whenceName, kWhenceNames[i]) == 0)
            whence = kWhenceValues[i];
    }
    luaL_argcheck(L, whence != -1, 2, "invalid mode");
    // an offset no long can hold cannot be a position of this file
    if (!(offset > static_cast<lua_Number>(LONG_MIN) && offset < static_cast<lua_Number>(LONG_MAX))) {
        errno = EINVAL;
        return PushResult(L, false, nullptr);
    }
    if (std::fseek(stream, static_cast<long>(offset), whence) != 0)
        return PushResult(L, false, nullptr);
    lua_pushnumber(L, static_cast<lua_Number>(std::ftell(stream)));
    return 1;
}

int FileWrite(lua_State* L) {
    FILE* stream = CheckOpenStream(L, 1);
    return WriteValues(L, stream, 2, lua_gettop(L) - 1);
}

/* the collector closes what scripts forgot to close */
int FileCollect(lua_State* L) {
    FileHandle* handle = ToHandle(L, 1);
    if (handle != nullptr && handle->stream != nullptr && handle->kind != StreamKind::Standard)
        ReleaseStream(handle);
    return 0;
}

int FileToString(lua_State* L) {
    FileHandle* handle = CheckHandle(L, 1);
    if (handle->stream == nullptr) {
        lua_pushstring(L, "file (closed)");
    } else {
        char address[128];
        std::snprintf(address, sizeof address, "%p", lua_touserdata(L, 1));
        lua_pushfstring(L, "file (%s)", address);
    }
    return 1;
}

/* ---------------------------------------------------------------------
** The io table (upvalue 1 of each function: the table of default files)
** ------------------------------------------------------------------- */

int IoClose(lua_State* L) {
    if (lua_isnone(L, 1))
        PushDefaultFile(L, kDefaultOutputKey);
    FileHandle* handle = CheckHandle(L, 1);
    CheckOpenStream(L, 1);
    return CloseFileHandle(L, handle);
}

int IoFlush(lua_State* L) {
    return PushResult(L, std::fflush(PushDefaultStream(L, kDefaultOutputKey)) == 0, nullptr);
}

/* io.input and io.output: a name opens a file, a handle is taken as it is,
   nothing at all just asks; failures here raise errors */
int SetOrGetDefaultFile(lua_State* L, const char* key, const char* mode) {
    if (!lua_isnoneornil(L, 1)) {
        const char* filename = lua_tostring(L, 1);
        lua_pushstring(L, key);
        if (filename != nullptr) {
            FileHandle* handle = NewHandle(L, StreamKind::Regular);
            handle->stream = std::fopen(filename, mode);
            if (handle->stream == nullptr) {
                const char* message = lua_pushfstring(L, "%s: %s", filename, std::strerror(errno));
                luaL_argerror(L, 1, message);
            }
        } else {
            CheckOpenStream(L, 1);
            lua_pushvalue(L, 1);
        }
        lua_rawset(L, lua_upvalueindex(1));
    }
    PushDefaultFile(L, key);
    return 1;
}

int IoInput(lua_State* L) {
    return SetOrGetDefaultFile(L, kDefaultInputKey, "r");
}

int IoOutput(lua_State* L) {
    return SetOrGetDefaultFile(L, kDefaultOutputKey, "w");
}

int IoLines(lua_State* L) {
    if (lua_isnoneornil(L, 1)) {
        PushDefaultFile(L, kDefaultInputKey);
        int handleIndex = lua_gettop(L);
        CheckOpenStream(L, handleIndex);
        PushLineIterator(L, handleIndex, false);
        return 1;
    }
    const char* filename = luaL_checkstring(L, 1);
    FileHandle* handle = NewHandle(L, StreamKind::Regular);
    handle->stream = std::fopen(filename, "r");
    if (handle->stream == nullptr) {
        const char* message = lua_pushfstring(L, "%s: %s", filename, std::strerror(errno));
        luaL_argerror(L, 1, message);
    }
    PushLineIterator(L, lua_gettop(L), true);
    return 1;
}

int IoOpen(lua_State* L) {
    const char* filename = luaL_checkstring(L, 1);
    const char* mode = luaL_optstring(L, 2, "r");
    FileHandle* handle = NewHandle(L, StreamKind::Regular);
    handle->stream = std::fopen(filename, mode);
    return handle->stream != nullptr ? 1 : PushResult(L, false, filename);
}

int IoPopen(lua_State* L) {
    const char* command = luaL_checkstring(L, 1);
    const char* mode = luaL_optstring(L, 2, "r");
    FileHandle* handle = NewHandle(L, StreamKind::Pipe);
    // pending output would otherwise reach the command's output after its own
    std::fflush(nullptr);
    handle->stream = popen(command, mode);
    return handle->stream != nullptr ? 1 : PushResult(L, false, command);
}

int IoRead(lua_State* L) {
    int formatCount = lua_gettop(L);
    FILE* stream = PushDefaultStream(L, kDefaultInputKey);
    return ReadFormats(L, stream, 1, formatCount);
}

int IoTmpfile(lua_State* L) {
    FileHandle* handle = NewHandle(L, StreamKind::Regular);
    handle->stream = std::tmpfile();
    return handle->stream != nullptr ? 1 : PushResult(L, false, nullptr);
}

int IoType(lua_State* L) {
    FileHandle* handle = ToHandle(L, 1);
    if (handle == nullptr)
        lua_pushnil(L);
    else
        lua_pushstring(L, handle->stream == nullptr ? "closed file" : "file");
    return 1;
}

int IoWrite(lua_State* L) {
    int valueCount = lua_gettop(L);
    FILE* stream = PushDefaultStream(L, kDefaultOutputKey);
    return WriteValues(L, stream, 1, valueCount);
}

/* ---------------------------------------------------------------------
** The os table
** ------------------------------------------------------------------- */

int OsClock(lua_State* L) {
    lua_pushnumber(L, static_cast<lua_Number>(std::clock()) / static_cast<lua_Number>(CLOCKS_PER_SEC));
    return 1;
}

/* a number as a time_t, false when no time_t holds it (the conversion
   itself would then be undefined) */
bool ToTime(lua_Number value, std::time_t* result) {
    constexpr auto kEarliest = static_cast<lua_Number>(std::numeric_limits<std::time_t>::min());
    constexpr auto kLatest = static_cast<lua_Number>(std::numeric_limits<std::time_t>::max());
    if (!(value >= kEarliest && value < kLatest))
        return false;
    *result = static_cast<std::time_t>(value);
    return true;
}

/* a time given as a number, or -1 (also the default) for now */
bool OptionalTime(lua_State* L, int index, std::time_t* result) {
    if (!ToTime(luaL_optnumber(L, index, -1), result))
        return false;
    if (*result == static_cast<std::time_t>(-1))
        *result = std::time(nullptr);
    return true;
}

void SetIntegerField(lua_State* L, const char* key, int value) {
    lua_pushstring(L, key);
    lua_pushnumber(L, value);
    lua_rawset(L, -3);
}

int OsDate(lua_State* L) {
    const char* format = luaL_optstring(L, 1, "%c");
    std::time_t time = 0;
    bool valid = OptionalTime(L, 2, &time);
    bool universal = format[0] == '!';
    if (universal)
        ++format;
    std::tm parts{};
    if (!valid || (universal ? gmtime_r(&time, &parts) : localtime_r(&time, &parts)) == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    if (std::strcmp(format, "*t") == 0) {
        lua_newtable(L);
        SetIntegerField(L, "sec", parts.tm_sec);
        SetIntegerField(L, "min", parts.tm_min);
        SetIntegerField(L, "hour", parts.tm_hour);
        SetIntegerField(L, "day", parts.tm_mday);
        SetIntegerField(L, "month", parts.tm_mon + 1);
        SetIntegerField(L, "year", parts.tm_year + 1900);
        SetIntegerField(L, "wday", parts.tm_wday + 1);
        SetIntegerField(L, "yday", parts.tm_yday + 1);
        if (parts.tm_isdst >= 0) { // a negative flag means unknown: no field
            lua_pushstring(L, "isdst");
            lua_pushboolean(L, parts.tm_isdst);
            lua_rawset(L, -3);
        }
        return 1;
    }
    // strftime gives 0 both for overflow and for an empty result; both are
    // reported as too long, which also rejects an empty format
    char text[256];
    if (std::strftime(text, sizeof text, format, &parts) == 0)
        return luaL_error(L, "`date' format too long");
    lua_pushstring(L, text);
    return 1;
}

int OsDifftime(lua_State* L) {
    lua_Number later = luaL_checknumber(L, 1);
    lua_Number earlier = luaL_optnumber(L, 2, 0);
    // whole seconds, as the classic library converted both to time_t first
    std::time_t laterTime = 0;
    std::time_t earlierTime = 0;
    if (ToTime(later, &laterTime) && ToTime(earlier, &earlierTime))
        lua_pushnumber(L, std::difftime(laterTime, earlierTime));
    else
        lua_pushnumber(L, later - earlier);
    return 1;
}

int OsExecute(lua_State* L) {
    lua_pushnumber(L, std::system(luaL_optstring(L, 1, nullptr)));
    return 1;
}

int OsGetenv(lua_State* L) {
    const char* value = std::getenv(luaL_checkstring(L, 1));
    if (value == nullptr)
        lua_pushnil(L);
    else
        lua_pushstring(L, value);
    return 1;
}

int OsRemove(lua_State* L) {
    const char* filename = luaL_checkstring(L, 1);
    return PushResult(L, std::remove(filename) == 0, filename);
}

int OsRename(lua_State* L) {
    const char* from = luaL_checkstring(L, 1);
    const char* to = luaL_checkstring(L, 2);
    return PushResult(L, std::rename(from, to) == 0, from);
}

/* A name alone could be taken by another process before the caller opens
   it, so the file is created here, exclusively, and only then named. */
int OsTmpname(lua_State* L) {
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || folder[0] == '\0')
        folder = P_tmpdir;
    lua_pushfstring(L, "%s/lua_XXXXXX", folder);
    size_t length = lua_strlen(L, -1);
    char name[4096];
    if (length >= sizeof name)
        return luaL_error(L, "unable to generate a unique filename");
    std::memcpy(name, lua_tostring(L, -1), length + 1);
    int descriptor = mkstemp(name);
    if (descriptor == -1)
        return luaL_error(L, "unable to generate a unique filename");
    close(descriptor);
    lua_pushstring(L, name);
    return 1;
}

/* os.time{...}: a field that is missing or no number takes its default;
   the fields without a default must be present */
bool GetDateField(lua_State* L, const char* key, int defaultValue, bool required, int* result) {
    lua_pushstring(L, key);
    lua_gettable(L, -2);
    bool inRange = true;
    if (lua_isnumber(L, -1)) {
        lua_Number value = lua_tonumber(L, -1);
        inRange = value >= static_cast<lua_Number>(INT_MIN) && value <= static_cast<lua_Number>(INT_MAX);
        *result = inRange ? static_cast<int>(value) : 0;
    } else {
        if (required)
            luaL_error(L, "field `%s' missing in date table", key);
        *result = defaultValue;
    }
    lua_pop(L, 1);
    return inRange;
}

int OsTime(lua_State* L) {
    if (lua_isnoneornil(L, 1)) {
        lua_pushnumber(L, static_cast<lua_Number>(std::time(nullptr)));
        return 1;
    }
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 1);
    std::tm parts{};
    int month = 0;
    int year = 0;
    // the order of the checks decides which missing field is named first
    bool inRange = GetDateField(L, "sec", 0, false, &parts.tm_sec);
    inRange = GetDateField(L, "min", 0, false, &parts.tm_min) && inRange;
    inRange = GetDateField(L, "hour", 12, false, &parts.tm_hour) && inRange;
    inRange = GetDateField(L, "day", 0, true, &parts.tm_mday) && inRange;
    inRange = GetDateField(L, "month", 0, true, &month) && inRange;
    inRange = GetDateField(L, "year", 0, true, &year) && inRange;
    lua_pushstring(L, "isdst");
    lua_gettable(L, 1);
    parts.tm_isdst = lua_toboolean(L, -1);
    lua_pop(L, 1);
    inRange = inRange && month >= INT_MIN + 1 && year >= INT_MIN + 1900;
    parts.tm_mon = inRange ? month - 1 : 0;
    parts.tm_year = inRange ? year - 1900 : 0;
    std::time_t time = inRange ? std::mktime(&parts) : static_cast<std::time_t>(-1);
    if (time == static_cast<std::time_t>(-1))
        lua_pushnil(L);
    else
        lua_pushnumber(L, static_cast<lua_Number>(time));
    return 1;
}

/* ---------------------------------------------------------------------
** Opening
** ------------------------------------------------------------------- */

const luaL_reg kOsFunctions[] = {
    {"clock", OsClock},     {"date", OsDate},     {"difftime", OsDifftime}, {"execute", OsExecute},
    {"getenv", OsGetenv},   {"remove", OsRemove}, {"rename", OsRename},     {"time", OsTime},
    {"tmpname", OsTmpname}, {nullptr, nullptr},
};

const luaL_reg kIoFunctions[] = {
    {"close", IoClose},     {"flush", IoFlush},   {"input", IoInput}, {"lines", IoLines},
    {"open", IoOpen},       {"output", IoOutput}, {"popen", IoPopen}, {"read", IoRead},
    {"tmpfile", IoTmpfile}, {"type", IoType},     {"write", IoWrite}, {nullptr, nullptr},
};

const luaL_reg kFileMethods[] = {
    {"close", FileClose}, {"flush", FileFlush}, {"lines", FileLines}, {"read", FileRead},
    {"seek", FileSeek},   {"write", FileWrite}, {nullptr, nullptr},
};

void SetFunctions(lua_State* L, int tableIndex, const luaL_reg* functions) {
    for (; functions->name != nullptr; ++functions) {
        lua_pushstring(L, functions->name);
        lua_pushcfunction(L, functions->func);
        lua_rawset(L, tableIndex);
    }
}

/* the metatable of every handle (left on the stack): its own __index, so methods are looked up in it */
void CreateFileMetatable(lua_State* L) {
    luaL_newmetatable(L, LUA_FILEHANDLE);
    int metatable = lua_gettop(L);
    lua_pushstring(L, "__index");
    lua_pushvalue(L, metatable);
    lua_rawset(L, metatable);
    lua_pushstring(L, "__gc");
    lua_pushcfunction(L, FileCollect);
    lua_rawset(L, metatable);
    lua_pushstring(L, "__tostring");
    lua_pushcfunction(L, FileToString);
    lua_rawset(L, metatable);
    SetFunctions(L, metatable, kFileMethods);
}

/* io[name] = handle; and the default input or output when defaultKey is set */
void RegisterStandardFile(lua_State* L, int ioTable, int defaults, FILE* stream, const char* name,
                          const char* defaultKey) {
    lua_pushstring(L, name);
    FileHandle* handle = NewHandle(L, StreamKind::Standard);
    handle->stream = stream;
    if (defaultKey != nullptr) {
        lua_pushstring(L, defaultKey);
        lua_pushvalue(L, -2);
        lua_rawset(L, defaults);
    }
    lua_rawset(L, ioTable);
}

} // namespace

/* Leaves what Lua 5.0's opener leaves: the os table, the file metatable and
   the io table on top (the one result). */
LUALIB_API int luaopen_io(lua_State* L) {
    luaL_openlib(L, LUA_OSLIBNAME, kOsFunctions, 0);
    CreateFileMetatable(L);

    lua_newtable(L); // the default files, private to the io functions
    int defaults = lua_gettop(L);
    lua_pushvalue(L, defaults);
    luaL_openlib(L, LUA_IOLIBNAME, kIoFunctions, 1);
    int ioTable = lua_gettop(L);
    RegisterStandardFile(L, ioTable, defaults, stdin, "stdin", kDefaultInputKey);
    RegisterStandardFile(L, ioTable, defaults, stdout, "stdout", kDefaultOutputKey);
    RegisterStandardFile(L, ioTable, defaults, stderr, "stderr", nullptr);
    lua_remove(L, defaults);
    return 1;
}
