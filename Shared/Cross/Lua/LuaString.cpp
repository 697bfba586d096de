/*
** LuaString.cpp: the string table (interning) and full userdata.
**
** Every string of a state is interned in one chained hash table of the
** global state, so equal texts share one object and comparing strings is
** comparing pointers. Strings are not on the collector's object list: the
** collector sweeps the buckets of this table directly. Shrinking the table
** is the collector's decision; growing happens here as strings are made.
*/
#include "Lua/LuaString.h"

#include "Lua/LuaGC.h"
#include "Lua/LuaMemory.h"
#include "Lua/LuaState.h"

namespace {

/*
** Hash of the bytes. Long strings are sampled with a step so that hashing
** stays cheap whatever their length; the length itself seeds the hash, so
** strings that differ only in unsampled bytes still spread by size.
*/
unsigned int HashBytes(const char* text, std::size_t length) {
    unsigned int hash = static_cast<unsigned int>(length) ^ 0x9E3779B9u;
    std::size_t step = (length >> 5) + 1;
    /* shift-add-xor: one short dependency chain per byte */
    for (std::size_t remaining = length; remaining >= step; remaining -= step)
        hash ^= (hash << 5) + (hash >> 2) + static_cast<unsigned char>(text[remaining - 1]);
    return hash;
}

constexpr int kLargestStringTable = 1 << 30;

/* move every string of the table into the new bucket vector, then adopt it */
void RehashInto(lua_State* L, StringObject** buckets, int newSize) {
    StringTable* table = &G(L)->strings;
    for (int i = 0; i < newSize; ++i)
        buckets[i] = nullptr;
    unsigned int mask = static_cast<unsigned int>(newSize) - 1;
    for (int i = 0; i < table->size; ++i) {
        GCObject* chain = table->hash[i];
        while (chain != nullptr) {
            GCObject* next = chain->next;
            StringObject* s = static_cast<StringObject*>(chain);
            unsigned int position = s->hash & mask;
            s->next = buckets[position];
            buckets[position] = s;
            chain = next;
        }
    }
    MemoryFreeArray(L, table->hash, static_cast<std::size_t>(table->size));
    table->hash = buckets;
    table->size = newSize;
}

} // namespace

void StringTableResize(lua_State* L, int newSize) {
    /* allocate first: on a memory error the old table stays as it was */
    RehashInto(L, MemoryNewArray<StringObject*>(L, static_cast<std::size_t>(newSize)), newSize);
}

bool StringTableTryResize(lua_State* L, int newSize) {
    void* buckets =
        MemoryTryRealloc(L, nullptr, 0, static_cast<std::size_t>(newSize) * sizeof(StringObject*));
    if (buckets == nullptr)
        return false;
    RehashInto(L, static_cast<StringObject**>(buckets), newSize);
    return true;
}

StringObject* StringNew(lua_State* L, const char* text, std::size_t length) {
    StringTable* table = &G(L)->strings;
    unsigned int hash = HashBytes(text, length);
    unsigned int mask = static_cast<unsigned int>(table->size) - 1;
    for (GCObject* o = table->hash[hash & mask]; o != nullptr; o = o->next) {
        StringObject* s = static_cast<StringObject*>(o);
        if (s->length == length && s->hash == hash &&
            (length == 0 || std::memcmp(StringData(s), text, length) == 0))
            return s;
    }
    if (length >= LuaLimit::MaxBlockSize - sizeof(StringObject)) {
        /* let the allocator report the size it cannot give */
        MemoryAlloc(L, LuaLimit::MaxBlockSize);
    }
    StringObject* s = static_cast<StringObject*>(MemoryAlloc(L, StringObjectSize(length)));
    s->tt = LUA_TSTRING;
    s->marked = 0;
    s->reserved = 0;
    s->hash = hash;
    s->length = length;
    char* bytes = StringData(s);
    if (length > 0)
        std::memcpy(bytes, text, length);
    bytes[length] = '\0';
    unsigned int position = hash & mask;
    s->next = table->hash[position];
    table->hash[position] = s;
    ++table->count;
    /* keep chains short: about one string per bucket */
    if (table->count > static_cast<unsigned int>(table->size) && table->size <= kLargestStringTable / 2)
        StringTableResize(L, table->size * 2);
    return s;
}

void StringFix(StringObject* s) {
    s->marked |= GCBits::Fixed;
}

Userdata* UserdataNew(lua_State* L, std::size_t size) {
    if (size >= LuaLimit::MaxBlockSize - sizeof(UserdataHeader))
        MemoryAlloc(L, LuaLimit::MaxBlockSize);
    Userdata* u = static_cast<Userdata*>(MemoryAlloc(L, UserdataObjectSize(size)));
    u->metatable = nullptr;
    u->length = size;
    GCLinkUserdata(L, u);
    return u;
}
