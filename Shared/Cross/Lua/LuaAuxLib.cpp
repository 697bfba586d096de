/*
** LuaAuxLib.cpp: the auxiliary library declared in lauxlib.h.
**
** Everything here is built on the public interface of lua.h: argument
** checks and their messages, metatables registered by name, the reference
** system, the table-size rules behind table.getn/table.setn, string buffers,
** loading chunks from files and memory, and the old do-file calls. The
** table-size rules alone, which table.insert and table.remove follow on
** every call, read the "n" field by the state's interned name and count
** elements on the table itself.
**
** What it does not do: it changes nothing inside the interpreter, never prints
** anything on its own (the do-file calls hand their errors to the global
** _ALERT and drop them when there is none), and it does not open libraries.
*/
#include "Lua/lauxlib.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Lua/LuaCall.h"
#include "Lua/LuaCharClass.h"
#include "Lua/LuaStack.h"
#include "Lua/LuaState.h"
#include "Lua/LuaTable.h"
#include "Lua/lua.h"

namespace {

/* Integer slots reserved in every table that the reference system manages
   (and in the registry): slot 1 heads the free list; slot 2 is kept free,
   as Lua 5.0 keeps its table of explicit sizes there, so that references
   are numbered as they are in 5.0. New references start above them. */
constexpr int kFreeListSlot = 1;
constexpr int kReservedSlots = 2;

/* Turns a stack-relative index into an absolute one so that it survives
   pushes; pseudo-indices are left alone. */
int AbsoluteIndex(lua_State* L, int index) {
    return (index > 0 || index <= LUA_REGISTRYINDEX) ? index : lua_gettop(L) + index + 1;
}

/* va_start has already been called; this makes sure va_end follows on
   every way out, including an error raised while formatting. */
class VaListCloser {
public:
    explicit VaListCloser(va_list& arguments) : arguments_(arguments) {}
    ~VaListCloser() { va_end(arguments_); }
    VaListCloser(const VaListCloser&) = delete;
    VaListCloser& operator=(const VaListCloser&) = delete;

private:
    va_list& arguments_;
};

/* argument n (n > 0) of the running C function, or nullptr when it has
   fewer; the fast paths of the checks below, which fall back to the
   general ones for every other index and for conversions */
inline const TValue* Argument(lua_State* L, int n) {
    if (n <= 0) return nullptr;
    const TValue* o = L->base + (n - 1);
    return o < L->top ? o : nullptr;
}

int TypeTagError(lua_State* L, int argument, int type) {
    return luaL_typerror(L, argument, lua_typename(L, type));
}

}  // namespace

/*
** Libraries and metatables
*/

LUALIB_API void luaL_openlib(lua_State* L, const char* libname, const luaL_reg* functions, int upvalueCount) {
    if (libname != nullptr) {
        lua_pushstring(L, libname);
        lua_gettable(L, LUA_GLOBALSINDEX);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushstring(L, libname);
            lua_pushvalue(L, -2);
            lua_settable(L, LUA_GLOBALSINDEX);
        }
        /* the library table goes below the shared upvalues */
        lua_insert(L, -(upvalueCount + 1));
    }
    /* without a name the table is whatever lies just below the upvalues */
    for (; functions->name != nullptr; ++functions) {
        lua_pushstring(L, functions->name);
        for (int i = 0; i < upvalueCount; ++i) lua_pushvalue(L, -(upvalueCount + 1));
        lua_pushcclosure(L, functions->func, upvalueCount);
        lua_settable(L, -(upvalueCount + 3));
    }
    lua_pop(L, upvalueCount);
}

LUALIB_API int luaL_getmetafield(lua_State* L, int obj, const char* event) {
    if (!lua_getmetatable(L, obj)) return 0;
    lua_pushstring(L, event);
    lua_rawget(L, -2);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 2);
        return 0;
    }
    lua_remove(L, -2);
    return 1;
}

LUALIB_API int luaL_callmeta(lua_State* L, int obj, const char* event) {
    obj = AbsoluteIndex(L, obj);
    if (!luaL_getmetafield(L, obj, event)) return 0;
    lua_pushvalue(L, obj);
    lua_call(L, 1, 1);
    return 1;
}

LUALIB_API int luaL_newmetatable(lua_State* L, const char* tname) {
    lua_pushstring(L, tname);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_isnil(L, -1)) return 0; /* the existing value stays on top */
    lua_pop(L, 1);
    lua_newtable(L);
    /* registry[name] = metatable and registry[metatable] = name, so that
       luaL_checkudata can go from a metatable back to its name */
    lua_pushstring(L, tname);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_pushvalue(L, -1);
    lua_pushstring(L, tname);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 1;
}

LUALIB_API void luaL_getmetatable(lua_State* L, const char* tname) {
    lua_pushstring(L, tname);
    lua_rawget(L, LUA_REGISTRYINDEX);
}

LUALIB_API void* luaL_checkudata(lua_State* L, int ud, const char* tname) {
    if (!lua_getmetatable(L, ud)) return nullptr;
    lua_rawget(L, LUA_REGISTRYINDEX);
    const char* registeredName = lua_tostring(L, -1);
    bool matches = registeredName != nullptr && std::strcmp(registeredName, tname) == 0;
    lua_pop(L, 1);
    return matches ? lua_touserdata(L, ud) : nullptr;
}

/*
** Argument checks and errors
*/

LUALIB_API int luaL_argerror(lua_State* L, int numarg, const char* extramsg) {
    lua_Debug record;
    std::memset(&record, 0, sizeof record);
    const char* name = nullptr;
    if (lua_getstack(L, 0, &record)) {
        lua_getinfo(L, "n", &record);
        name = record.name;
        if (record.namewhat != nullptr && std::strcmp(record.namewhat, "method") == 0) {
            /* for a method call the caller does not count self */
            --numarg;
            if (numarg == 0) return luaL_error(L, "calling `%s' on bad self (%s)", name ? name : "?", extramsg);
        }
    }
    return luaL_error(L, "bad argument #%d to `%s' (%s)", numarg, name ? name : "?", extramsg);
}

LUALIB_API int luaL_typerror(lua_State* L, int narg, const char* tname) {
    const char* message = lua_pushfstring(L, "%s expected, got %s", tname, lua_typename(L, lua_type(L, narg)));
    return luaL_argerror(L, narg, message);
}

LUALIB_API void luaL_checkstack(lua_State* L, int sz, const char* msg) {
    if (!lua_checkstack(L, sz)) luaL_error(L, "stack overflow (%s)", msg);
}

LUALIB_API void luaL_checktype(lua_State* L, int narg, int t) {
    if (lua_type(L, narg) != t) TypeTagError(L, narg, t);
}

LUALIB_API void luaL_checkany(lua_State* L, int narg) {
    if (lua_type(L, narg) == LUA_TNONE) luaL_argerror(L, narg, "value expected");
}

LUALIB_API const char* luaL_checklstring(lua_State* L, int numArg, size_t* l) {
    if (const TValue* o = Argument(L, numArg); o != nullptr && IsString(o)) {
        if (l != nullptr) *l = StringValue(o)->length;
        return StringText(o);
    }
    const char* text = lua_tostring(L, numArg);
    if (text == nullptr) TypeTagError(L, numArg, LUA_TSTRING);
    if (l != nullptr) *l = lua_strlen(L, numArg);
    return text;
}

LUALIB_API const char* luaL_optlstring(lua_State* L, int numArg, const char* def, size_t* l) {
    if (lua_isnoneornil(L, numArg)) {
        if (l != nullptr) *l = def ? std::strlen(def) : 0;
        return def;
    }
    return luaL_checklstring(L, numArg, l);
}

LUALIB_API lua_Number luaL_checknumber(lua_State* L, int numArg) {
    if (const TValue* o = Argument(L, numArg); o != nullptr && IsNumber(o)) return NumberValue(o);
    lua_Number value = lua_tonumber(L, numArg);
    if (value == 0 && !lua_isnumber(L, numArg)) TypeTagError(L, numArg, LUA_TNUMBER);
    return value;
}

LUALIB_API lua_Number luaL_optnumber(lua_State* L, int nArg, lua_Number def) {
    if (const TValue* o = Argument(L, nArg); o != nullptr && IsNumber(o)) return NumberValue(o);
    if (lua_isnoneornil(L, nArg)) return def;
    return luaL_checknumber(L, nArg);
}

LUALIB_API void luaL_where(lua_State* L, int lvl) {
    lua_Debug record;
    if (lua_getstack(L, lvl, &record)) {
        lua_getinfo(L, "Sl", &record);
        if (record.currentline > 0) {
            lua_pushfstring(L, "%s:%d: ", record.short_src, record.currentline);
            return;
        }
    }
    /* a C function, or a level beyond the stack: no position to give */
    lua_pushliteral(L, "");
}

LUALIB_API int luaL_error(lua_State* L, const char* fmt, ...) {
    luaL_where(L, 1);
    {
        va_list arguments;
        va_start(arguments, fmt);
        VaListCloser closer(arguments);
        lua_pushvfstring(L, fmt, arguments);
    }
    lua_concat(L, 2);
    return lua_error(L);
}

LUALIB_API int luaL_findstring(const char* st, const char* const lst[]) {
    for (int i = 0; lst[i] != nullptr; ++i)
        if (std::strcmp(lst[i], st) == 0) return i;
    return -1;
}

/*
** Table sizes
**
** A table's size is its numeric field "n" when it has one (any value that
** converts to a non-negative number); otherwise the size recorded by
** luaL_setn; otherwise the count of non-nil values from 1 up to the first
** nil. A recorded size lives in the table itself (Table::recordedSize), so
** that it goes with the table as an entry of a weak-keyed table would, and
** table.insert and table.remove, which record one on every call, find it
** without a lookup.
*/

namespace {

/* Reads the value on top as a size, truncated toward zero, and pops it.
   Anything that does not convert to a number, and any number that
   truncates to a negative one (or is not a number at all), means "no
   size"; sizes beyond the int range are clamped rather than converted,
   which C leaves undefined. */
int PopSize(lua_State* L) {
    int size = -1;
    if (lua_isnumber(L, -1)) {
        lua_Number value = lua_tonumber(L, -1);
        if (value >= static_cast<lua_Number>(INT_MAX)) size = INT_MAX;
        else if (value > -1) size = static_cast<int>(value);
    }
    lua_pop(L, 1);
    return size;
}

/* The size that the field "n" of the table at absolute index t gives
   (-1 for none), when the field is not nil. A number is read at once;
   strings convert as lua_isnumber converts them, so they go through the
   stack. */
int FieldSize(lua_State* L, int t, const TValue* field) {
    if (IsNumber(field)) {
        lua_Number value = NumberValue(field);
        if (value >= static_cast<lua_Number>(INT_MAX)) return INT_MAX;
        return value > -1 ? static_cast<int>(value) : -1;
    }
    SetString(L->top, G(L)->fixedNames[NAME_N]);
    ++L->top;
    lua_rawget(L, t);
    return PopSize(L);
}

}  // namespace

/*
** Both look at the field "n" directly: when it is nil (the common case,
** from table.insert and table.remove) nothing goes through the stack.
*/
LUALIB_API void luaL_setn(lua_State* L, int t, int n) {
    t = AbsoluteIndex(L, t);
    Table* h = TableValue(StackValue(L, t));
    const TValue* field = TableGetString(h, G(L)->fixedNames[NAME_N]);
    if (!IsNil(field) && FieldSize(L, t, field) >= 0) {
        SetString(L->top, G(L)->fixedNames[NAME_N]);
        ++L->top;
        lua_pushnumber(L, static_cast<lua_Number>(n));
        lua_rawset(L, t);
        return;
    }
    h->recordedSize = n >= 0 ? n : -1; /* a negative size reads back as none */
}

LUALIB_API int luaL_getn(lua_State* L, int t) {
    t = AbsoluteIndex(L, t);
    Table* h = TableValue(StackValue(L, t));
    const TValue* field = TableGetString(h, G(L)->fixedNames[NAME_N]);
    if (!IsNil(field)) {
        int size = FieldSize(L, t, field);
        if (size >= 0) return size;
        h = TableValue(StackValue(L, t)); /* the same table; the stack may have moved */
    }
    if (h->recordedSize >= 0) return h->recordedSize;
    return TableCountToFirstNil(h);
}

/*
** References
**
** A reference is an integer key of the table t holding the value. Released
** keys form a list threaded through the table: the head sits in the free-list
** slot and each released slot holds the next one (a number).
*/

LUALIB_API int luaL_ref(lua_State* L, int t) {
    t = AbsoluteIndex(L, t);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return LUA_REFNIL; /* nil is never stored; it has its own number */
    }
    lua_rawgeti(L, t, kFreeListSlot);
    int reference = static_cast<int>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    if (reference != 0) {
        /* reuse the first released slot and unlink it */
        lua_rawgeti(L, t, reference);
        lua_rawseti(L, t, kFreeListSlot);
    } else {
        reference = luaL_getn(L, t);
        if (reference < kReservedSlots) reference = kReservedSlots;
        ++reference;
        luaL_setn(L, t, reference);
    }
    lua_rawseti(L, t, reference);
    return reference;
}

LUALIB_API void luaL_unref(lua_State* L, int t, int ref) {
    if (ref < 0) return; /* LUA_NOREF and LUA_REFNIL hold nothing */
    t = AbsoluteIndex(L, t);
    lua_rawgeti(L, t, kFreeListSlot);
    lua_rawseti(L, t, ref);
    lua_pushnumber(L, static_cast<lua_Number>(ref));
    lua_rawseti(L, t, kFreeListSlot);
}

/*
** String buffers
**
** A buffer collects bytes in its own array and, whenever that fills, moves
** them to the stack as a string. The pieces on the stack are merged so that
** each is longer than the one above it, which keeps their number
** logarithmic in the total length and the copying linear. While a buffer is
** in use the code using it must leave the stack above the pieces balanced.
*/

namespace {

constexpr int kMaxPiecesOnStack = LUA_MINSTACK / 2;

size_t PendingLength(const luaL_Buffer* buffer) { return static_cast<size_t>(buffer->p - buffer->buffer); }

size_t FreeSpace(const luaL_Buffer* buffer) { return LUAL_BUFFERSIZE - PendingLength(buffer); }

/* Moves the pending bytes to the stack; returns whether it pushed a piece. */
bool FlushPending(luaL_Buffer* buffer) {
    size_t length = PendingLength(buffer);
    if (length == 0) return false;
    lua_pushlstring(buffer->L, buffer->buffer, length);
    buffer->p = buffer->buffer;
    ++buffer->lvl;
    return true;
}

/* Joins the top pieces while the joined text is longer than the piece
   below it, or while there are too many pieces. */
void MergePieces(luaL_Buffer* buffer) {
    if (buffer->lvl <= 1) return;
    lua_State* L = buffer->L;
    int joined = 1;
    size_t joinedLength = lua_strlen(L, -1);
    while (joined < buffer->lvl) {
        size_t belowLength = lua_strlen(L, -(joined + 1));
        bool tooMany = buffer->lvl - joined + 1 >= kMaxPiecesOnStack;
        if (!tooMany && joinedLength <= belowLength) break;
        joinedLength += belowLength;
        ++joined;
    }
    if (joined > 1) {
        lua_concat(L, joined);
        buffer->lvl -= joined - 1;
    }
}

}  // namespace

LUALIB_API void luaL_buffinit(lua_State* L, luaL_Buffer* B) {
    B->L = L;
    B->p = B->buffer;
    B->lvl = 0;
}

LUALIB_API char* luaL_prepbuffer(luaL_Buffer* B) {
    if (FlushPending(B)) MergePieces(B);
    return B->buffer;
}

LUALIB_API void luaL_addlstring(luaL_Buffer* B, const char* s, size_t l) {
    while (l > 0) {
        if (FreeSpace(B) == 0) luaL_prepbuffer(B);
        size_t chunk = FreeSpace(B) < l ? FreeSpace(B) : l;
        std::memcpy(B->p, s, chunk);
        B->p += chunk;
        s += chunk;
        l -= chunk;
    }
}

LUALIB_API void luaL_addstring(luaL_Buffer* B, const char* s) { luaL_addlstring(B, s, std::strlen(s)); }

LUALIB_API void luaL_addvalue(luaL_Buffer* B) {
    lua_State* L = B->L;
    const char* text = lua_tostring(L, -1);
    size_t length = lua_strlen(L, -1);
    if (text != nullptr && length <= FreeSpace(B)) {
        std::memcpy(B->p, text, length);
        B->p += length;
        lua_pop(L, 1);
        return;
    }
    /* too long for the array: the value itself becomes a piece, after the
       pending bytes */
    if (FlushPending(B)) lua_insert(L, -2);
    ++B->lvl;
    MergePieces(B);
}

LUALIB_API void luaL_pushresult(luaL_Buffer* B) {
    FlushPending(B);
    if (B->lvl == 0) lua_pushliteral(B->L, "");
    else if (B->lvl > 1) lua_concat(B->L, B->lvl);
    B->lvl = 1;
    /* building a long result is work (string.rep, gsub, table.concat...), when called from a script */
    if (B->L->ci != B->L->baseCi) ChargeBytes(B->L, lua_strlen(B->L, -1));
}

/*
** Loading chunks
*/

namespace {

struct FileReaderState {
    FILE* file;
    /* bytes read while looking for a byte-order mark that turned out not to be one */
    int pendingLength;
    char pending[3];
    /* errno of the first failed read, 0 while none failed */
    int readError;
    char block[LUAL_BUFFERSIZE];
};

const char* ReadFileBlock(lua_State*, void* data, size_t* size) {
    FileReaderState* state = static_cast<FileReaderState*>(data);
    if (state->pendingLength > 0) {
        *size = static_cast<size_t>(state->pendingLength);
        state->pendingLength = 0;
        return state->pending;
    }
    if (std::feof(state->file)) return nullptr;
    errno = 0;
    *size = std::fread(state->block, 1, sizeof state->block, state->file);
    if (std::ferror(state->file) && state->readError == 0) state->readError = errno != 0 ? errno : EIO;
    return *size > 0 ? state->block : nullptr;
}

/* Starts reading state->file: a UTF-8 byte-order mark (EF BB BF), which
   editors on some systems put at the start of text files, is no part of the
   chunk and is dropped, as later Lua releases do. The bytes of a partial
   mark are kept for the reader. Returns the first byte of the chunk, or EOF. */
int StartReading(FileReaderState* state) {
    static const unsigned char kByteOrderMark[] = {0xEF, 0xBB, 0xBF};
    state->pendingLength = 0;
    state->readError = 0;
    for (unsigned char expected : kByteOrderMark) {
        errno = 0;
        int c = std::getc(state->file);
        if (c == EOF) {
            if (std::ferror(state->file)) state->readError = errno != 0 ? errno : EIO;
            break;
        }
        if (state->pendingLength == 0 && c != expected) return std::ungetc(c, state->file);
        state->pending[state->pendingLength++] = static_cast<char>(c);
        if (c != expected) break;
    }
    if (state->pendingLength == static_cast<int>(sizeof kByteOrderMark)) {
        state->pendingLength = 0; /* a whole mark */
        return std::ungetc(std::getc(state->file), state->file);
    }
    return state->pendingLength > 0 ? static_cast<unsigned char>(state->pending[0]) : EOF;
}

struct BufferReaderState {
    const char* bytes;
    size_t size;
};

const char* ReadWholeBuffer(lua_State*, void* data, size_t* size) {
    BufferReaderState* state = static_cast<BufferReaderState*>(data);
    if (state->size == 0) return nullptr;
    *size = state->size;
    state->size = 0;
    return state->bytes;
}

/* Owns the file being loaded and closes it on every way out; standard input
   is borrowed, never closed. */
class LoaderFile {
public:
    LoaderFile() = default;
    ~LoaderFile() { Close(); }
    LoaderFile(const LoaderFile&) = delete;
    LoaderFile& operator=(const LoaderFile&) = delete;

    void UseStandardInput() {
        Close();
        file_ = stdin;
        owned_ = false;
    }
    bool Open(const char* path, const char* mode) {
        Close();
        file_ = std::fopen(path, mode);
        owned_ = true;
        return file_ != nullptr;
    }
    void Close() {
        if (file_ != nullptr && owned_) std::fclose(file_);
        file_ = nullptr;
    }
    FILE* Get() const { return file_; }
    bool IsStandardInput() const { return file_ == stdin && !owned_; }

private:
    FILE* file_ = nullptr;
    bool owned_ = false;
};

/* The first byte decides between text and binary reading: text when it is
   a blank of the space class, any byte from 0x20 to 0x7F, or tab, line feed
   or carriage return. The end-of-file mark is none of these. */
bool LooksLikeText(int firstByte) {
    if (firstByte == EOF) return false;
    return LuaCharClass::IsSpace(firstByte) || (firstByte >= 0x20 && firstByte <= 0x7F) || firstByte == '\t' ||
           firstByte == '\n' || firstByte == '\r';
}

/* Replaces the chunk name at nameIndex by "cannot read <file>: <reason>",
   the reason being the system's text for `error' (an errno value), as Lua
   5.0 words it for files that cannot be opened and files that cannot be read. */
int FileError(lua_State* L, int nameIndex, int error) {
    const char* fileName = lua_tostring(L, nameIndex) + 1; /* skip the '@' or '=' */
    lua_pushfstring(L, "cannot read %s: %s", fileName, std::strerror(error));
    lua_remove(L, nameIndex);
    return LUA_ERRFILE;
}

}  // namespace

LUALIB_API int luaL_loadfile(lua_State* L, const char* filename) {
    int nameIndex = lua_gettop(L) + 1;
    LoaderFile file;
    if (filename == nullptr) {
        lua_pushliteral(L, "=stdin");
        file.UseStandardInput();
    } else {
        lua_pushfstring(L, "@%s", filename);
        errno = 0;
        if (!file.Open(filename, "r")) return FileError(L, nameIndex, errno);
    }
    FileReaderState reader;
    reader.file = file.Get();
    int firstByte = StartReading(&reader);
    if (!LooksLikeText(firstByte) && !file.IsStandardInput()) {
        errno = 0;
        if (!file.Open(filename, "rb")) return FileError(L, nameIndex, errno);
        reader.file = file.Get();
        StartReading(&reader);
    }
    int status = lua_load(L, ReadFileBlock, &reader, lua_tostring(L, nameIndex));
    bool readFailed = std::ferror(file.Get()) != 0;
    file.Close();
    if (readFailed) {
        lua_settop(L, nameIndex); /* whatever lua_load produced is meaningless */
        return FileError(L, nameIndex, reader.readError != 0 ? reader.readError : EIO);
    }
    lua_remove(L, nameIndex);
    return status;
}

LUALIB_API int luaL_loadbuffer(lua_State* L, const char* buff, size_t sz, const char* name) {
    BufferReaderState reader{buff, sz};
    return lua_load(L, ReadWholeBuffer, &reader, name);
}

/*
** The old do-file interface: load, call, and hand any error message to the
** global _ALERT. Without an _ALERT function the message is dropped.
*/

namespace {

void ReportToAlert(lua_State* L, int status) {
    if (status == 0) return;
    lua_pushliteral(L, "_ALERT");
    lua_gettable(L, LUA_GLOBALSINDEX);
    if (lua_isfunction(L, -1)) {
        lua_insert(L, -2);
        lua_call(L, 1, 0);
    } else {
        lua_pop(L, 2); /* the value read and the message */
    }
}

int LoadAndRun(lua_State* L, int loadStatus) {
    int status = loadStatus;
    if (status == 0) status = lua_pcall(L, 0, LUA_MULTRET, 0);
    ReportToAlert(L, status);
    return status;
}

}  // namespace

LUALIB_API int lua_dofile(lua_State* L, const char* filename) { return LoadAndRun(L, luaL_loadfile(L, filename)); }

LUALIB_API int lua_dobuffer(lua_State* L, const char* buff, size_t sz, const char* n) {
    return LoadAndRun(L, luaL_loadbuffer(L, buff, sz, n));
}

LUALIB_API int lua_dostring(lua_State* L, const char* str) { return lua_dobuffer(L, str, std::strlen(str), str); }
