/*
** LuaTable.cpp: tables as an array part plus a hash part.
**
** Keys 1..arraySize live in the array part; every other key lives in the
** hash part, a power-of-two vector of nodes with chained scatter: a key
** sits in its main position when it can, colliding keys take free nodes
** and are linked into the chain of their main position, and a key found
** squatting in another key's main position is moved out (Brent's
** variation), so every chain starts at its own main position. When no
** free node is left the table is rehashed: the sizes of both parts are
** recomputed from the keys present, the array part getting the largest
** power of two that is more than half full.
**
** A key whose value becomes nil stays in its node ("dead key") so that a
** traversal can go on from it; its node is reused by later insertions and
** dropped at the next rehash. Dead keys are compared only by identity and
** never dereferenced, because the collector does not keep them alive.
**
** Metamethods are not handled here (LuaVM does that); nor is the
** invalidation of the metamethod cache beyond clearing Table::flags on
** every insertion through TableSet and TableSetString.
*/
#include "Lua/LuaTable.h"

#include <climits>
#include <cstring>

#include "Lua/LuaDebug.h"
#include "Lua/LuaGC.h"
#include "Lua/LuaMemory.h"
#include "Lua/LuaState.h"

namespace {

/* the shared hash part of tables that have none; it is never written */
TableNode kDummyNode = {{{nullptr}, LUA_TNIL}, {{nullptr}, LUA_TNIL}, nullptr};

constexpr int kLargestArray = 1 << LuaLimit::MaxArrayBits;

bool HasHashPart(const Table* t) {
    return t->node != &kDummyNode;
}
int AllocatedNodes(const Table* t) {
    return HasHashPart(t) ? NodeCount(t) : 0;
}

/* scramble all bits into the low ones, which select the node */
inline unsigned int MixBits(unsigned int h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

/*
** Numbers hash by the bits of the double: small integers differ only in
** their high word and tiny fractions only in their low one, so both words
** are folded in before mixing.
*/
inline unsigned int HashNumber(lua_Number n) {
    n += 0; /* -0 and 0 are the same key */
    std::uint64_t bits;
    std::memcpy(&bits, &n, sizeof(bits));
    return MixBits(static_cast<unsigned int>(bits) ^ (static_cast<unsigned int>(bits >> 32) * 0x9E3779B1u));
}

inline unsigned int HashPointer(const void* p) {
    std::uintptr_t address = reinterpret_cast<std::uintptr_t>(p);
    return MixBits(static_cast<unsigned int>(address >> 3) ^ static_cast<unsigned int>(address >> 32));
}

inline unsigned int NodeMask(const Table* t) {
    return static_cast<unsigned int>(NodeCount(t)) - 1;
}

/* the array slot of an integral number key, or nullptr */
inline TValue* ArraySlot(const Table* t, lua_Number n) {
    if (n >= 1 && n <= t->arraySize) {
        int k = static_cast<int>(n);
        if (static_cast<lua_Number>(k) == n)
            return &t->array[k - 1];
    }
    return nullptr;
}

/* the bin of integer key k in the counts of a rehash: keys in (2^(bin-1), 2^bin] */
inline int KeyBin(unsigned int k) {
    return CeilLog2(k);
}

/* an integer key a rehash may place in the array part, or 0 */
inline unsigned int ArrayCandidate(const TValue* key) {
    if (key->tt != LUA_TNUMBER)
        return 0;
    lua_Number n = key->value.n;
    if (!(n >= 1 && n <= kLargestArray))
        return 0;
    unsigned int k = static_cast<unsigned int>(n);
    return static_cast<lua_Number>(k) == n ? k : 0;
}

const TValue* GetNumberInHash(const Table* t, lua_Number n) {
    const TableNode* node = &t->node[HashNumber(n) & NodeMask(t)];
    do {
        if (node->key.tt == LUA_TNUMBER && node->key.value.n == n)
            return &node->value;
        node = node->next;
    } while (node != nullptr);
    return &kNilObject;
}

/* raw key equality; inline because lookups and traversals compare at every node */
inline bool SameKey(const TValue* a, const TValue* b) {
    if (a->tt != b->tt)
        return false;
    switch (a->tt) {
    case LUA_TNUMBER:
        return a->value.n == b->value.n;
    case LUA_TBOOLEAN:
        return a->value.b == b->value.b;
    case LUA_TNIL:
        return true;
    case LUA_TLIGHTUSERDATA:
        return a->value.p == b->value.p;
    default:
        return a->value.gc == b->value.gc;
    }
}

/* the node holding key (dead or alive), or nullptr */
TableNode* FindNode(const Table* t, const TValue* key) {
    TableNode* node = TableMainPosition(t, key);
    do {
        if (SameKey(&node->key, key))
            return node;
        node = node->next;
    } while (node != nullptr);
    return nullptr;
}

TableNode* FreePosition(Table* t) {
    while (t->freeLimit > 0) {
        TableNode* node = &t->node[--t->freeLimit];
        if (IsNil(&node->key))
            return node;
    }
    return nullptr;
}

/* frees a freshly allocated node vector unless the resize commits it */
class NodeVectorGuard {
public:
    NodeVectorGuard(lua_State* L, TableNode* nodes, int count) : L_(L), nodes_(nodes), count_(count) {}
    ~NodeVectorGuard() {
        if (count_ > 0)
            MemoryFreeArray(L_, nodes_, static_cast<std::size_t>(count_));
    }
    NodeVectorGuard(const NodeVectorGuard&) = delete;
    NodeVectorGuard& operator=(const NodeVectorGuard&) = delete;
    void Commit() { count_ = 0; }

private:
    lua_State* L_;
    TableNode* nodes_;
    int count_;
};

TValue* NewKey(lua_State* L, Table* t, const TValue* key);
TableNode* PlaceKey(Table* t, const TValue* key);

/* makes the 2^log2Hash nodes at `nodes' t's hash part, every one free */
void InstallEmptyNodes(Table* t, TableNode* nodes, int log2Hash) {
    int nodeCount = 1 << log2Hash;
    for (int i = 0; i < nodeCount; ++i) {
        SetNil(&nodes[i].key);
        SetNil(&nodes[i].value);
        nodes[i].next = nullptr;
    }
    t->node = nodes;
    t->log2NodeSize = static_cast<lu_byte>(log2Hash);
    t->freeLimit = nodeCount;
}

/*
** New sizes for t holding its present keys plus extraKey: counts the
** integer keys per power-of-two bin and gives the array part the largest
** size 2^i for which more than 2^i / 2 of the keys 1..2^i are present.
*/
void Rehash(lua_State* L, Table* t, const TValue* extraKey) {
    int bins[LuaLimit::MaxArrayBits + 1] = {};
    int candidates = 0; /* integer keys that could go to the array part */
    int total = 0;      /* every key with a value */
    for (int i = 0; i < t->arraySize; ++i) {
        if (IsNil(&t->array[i]))
            continue;
        ++bins[KeyBin(static_cast<unsigned int>(i) + 1)];
        ++candidates;
        ++total;
    }
    for (int i = 0; i < AllocatedNodes(t); ++i) {
        const TableNode* node = &t->node[i];
        if (IsNil(&node->value))
            continue;
        ++total;
        if (unsigned int k = ArrayCandidate(&node->key)) {
            ++bins[KeyBin(k)];
            ++candidates;
        }
    }
    ++total;
    if (unsigned int k = ArrayCandidate(extraKey)) {
        ++bins[KeyBin(k)];
        ++candidates;
    }
    int arraySize = 0;
    int inArray = 0;
    int cumulative = 0;
    for (int bin = 0; bin <= LuaLimit::MaxArrayBits && cumulative < candidates; ++bin) {
        cumulative += bins[bin];
        int size = 1 << bin;
        if (cumulative > size / 2) {
            arraySize = size;
            inArray = cumulative;
        }
    }
    int inHash = total - inArray;
    int log2Hash = 0;
    if (inHash > 0) {
        log2Hash = CeilLog2(static_cast<unsigned int>(inHash));
        if (log2Hash == 0)
            log2Hash = 2; /* a first key: room for a few more, as records grow field by field */
    }
    TableResize(L, t, arraySize, log2Hash);
}

/*
** The node that an absent key takes: its main position when that is free,
** else a free node linked into the chain; nullptr when no node is free.
** The key is written, the value is left as it was (nil).
*/
TableNode* PlaceKey(Table* t, const TValue* key) {
    TableNode* mainNode = TableMainPosition(t, key);
    if (!IsNil(&mainNode->value) || mainNode == &kDummyNode) {
        TableNode* freeNode = FreePosition(t);
        if (freeNode == nullptr)
            return nullptr;
        TableNode* squatterHome = TableMainPosition(t, &mainNode->key);
        if (squatterHome != mainNode) {
            /* the occupant is not in its own main position: move it out */
            TableNode* previous = squatterHome;
            while (previous->next != mainNode)
                previous = previous->next;
            previous->next = freeNode;
            *freeNode = *mainNode;
            mainNode->next = nullptr;
            SetNil(&mainNode->value);
        } else {
            /* the occupant belongs here: the new key goes to the free node */
            freeNode->next = mainNode->next;
            mainNode->next = freeNode;
            mainNode = freeNode;
        }
    }
    SetObject(&mainNode->key, key);
    return mainNode;
}

/*
** A list growing at its end: t has no hash part, every slot of its array
** part is taken and key is the integer right after them. A rehash would
** give the array part the smallest power of two above the new key and no
** hash part; that is done here without counting the keys bin by bin, the
** array grown in place. Returns the new key's slot, or nullptr when the
** table is not in that state.
*/
TValue* AppendToFullArray(lua_State* L, Table* t, const TValue* key) {
    int size = t->arraySize;
    if (HasHashPart(t) || key->tt != LUA_TNUMBER || key->value.n != static_cast<lua_Number>(size) + 1 ||
        size >= kLargestArray)
        return nullptr;
    for (int i = 0; i < size; ++i)
        if (IsNil(&t->array[i]))
            return nullptr;
    int grown = 1 << CeilLog2(static_cast<unsigned int>(size) + 1);
    TValue* array = MemoryResizeArray(L, t->array, static_cast<std::size_t>(size), static_cast<std::size_t>(grown));
    for (int i = size; i < grown; ++i)
        SetNil(&array[i]);
    t->array = array;
    t->arraySize = grown;
    return &array[size];
}

/* an absent key (neither nil nor NaN) inserted, rehashing when no node is free */
TValue* NewKey(lua_State* L, Table* t, const TValue* key) {
    TableNode* node = PlaceKey(t, key);
    if (node == nullptr) {
        if (TValue* slot = AppendToFullArray(L, t, key))
            return slot;
        Rehash(L, t, key);
        /* the key may belong to the array part now */
        if (key->tt == LUA_TNUMBER) {
            if (TValue* slot = ArraySlot(t, key->value.n))
                return slot;
        }
        node = PlaceKey(t, key); /* the new sizes have room for it */
    }
    return &node->value;
}

} // namespace

TableNode* TableMainPosition(const Table* t, const TValue* key) {
    unsigned int mask = NodeMask(t);
    switch (key->tt) {
    case LUA_TSTRING:
        return &t->node[StringValue(key)->hash & mask];
    case LUA_TNUMBER:
        return &t->node[HashNumber(key->value.n) & mask];
    case LUA_TBOOLEAN:
        return &t->node[static_cast<unsigned int>(key->value.b) & mask];
    case LUA_TLIGHTUSERDATA:
        return &t->node[HashPointer(key->value.p) & mask];
    default:
        return &t->node[HashPointer(key->value.gc) & mask];
    }
}

Table* TableNew(lua_State* L, int narray, int log2Hash) {
    Table* t = static_cast<Table*>(MemoryAlloc(L, sizeof(Table)));
    t->flags = 0;
    t->log2NodeSize = 0;
    t->metatable = nullptr;
    t->array = nullptr;
    t->node = &kDummyNode;
    t->freeLimit = 0;
    t->recordedSize = -1;
    t->gclist = nullptr;
    t->arraySize = 0;
    /* linked while still empty, so a failure to size it leaves a valid table */
    GCLink(L, t, LUA_TTABLE);
    if (narray == 0 && log2Hash == 0)
        return t;
    if (narray < 0 || narray > kLargestArray || log2Hash < 0 || log2Hash > LuaLimit::MaxArrayBits) {
        TableResize(L, t, narray, log2Hash); /* raises the overflow */
        return t;
    }
    /* an empty table has nothing to move: each part is allocated and cleared
       in place, and a failure of the second leaves the first in a valid table */
    if (log2Hash > 0)
        InstallEmptyNodes(t, MemoryNewArray<TableNode>(L, std::size_t{1} << log2Hash), log2Hash);
    if (narray > 0) {
        TValue* array = MemoryNewArray<TValue>(L, static_cast<std::size_t>(narray));
        for (int i = 0; i < narray; ++i)
            SetNil(&array[i]);
        t->array = array;
        t->arraySize = narray;
    }
    return t;
}

void TableFree(lua_State* L, Table* t) {
    if (HasHashPart(t))
        MemoryFreeArray(L, t->node, static_cast<std::size_t>(NodeCount(t)));
    MemoryFreeArray(L, t->array, static_cast<std::size_t>(t->arraySize));
    MemoryFree(L, t, sizeof(Table));
}

const TValue* TableGetIntFromHash(Table* t, int key) {
    return GetNumberInHash(t, static_cast<lua_Number>(key));
}

const TValue* TableGet(Table* t, const TValue* key) {
    switch (key->tt) {
    case LUA_TNIL:
        return &kNilObject;
    case LUA_TSTRING:
        return TableGetString(t, StringValue(key));
    case LUA_TNUMBER: {
        if (TValue* slot = ArraySlot(t, key->value.n))
            return slot;
        return GetNumberInHash(t, key->value.n);
    }
    default: {
        const TableNode* node = TableMainPosition(t, key);
        do {
            if (SameKey(&node->key, key))
                return &node->value;
            node = node->next;
        } while (node != nullptr);
        return &kNilObject;
    }
    }
}

TValue* TableSet(lua_State* L, Table* t, const TValue* key) {
    return TableSetAfterLookup(L, t, key, TableGet(t, key));
}

TValue* TableSetAfterLookup(lua_State* L, Table* t, const TValue* key, const TValue* found) {
    t->flags = 0; /* the table may be a metatable: forget cached absences */
    if (found != &kNilObject)
        return const_cast<TValue*>(found);
    if (key->tt == LUA_TNIL)
        RunError(L, "table index is nil");
    if (key->tt == LUA_TNUMBER && key->value.n != key->value.n)
        RunError(L, "table index is NaN");
    return NewKey(L, t, key);
}

TValue* TableSetIntInHash(lua_State* L, Table* t, int key) {
    lua_Number n = static_cast<lua_Number>(key);
    const TValue* slot = GetNumberInHash(t, n);
    if (slot != &kNilObject)
        return const_cast<TValue*>(slot);
    TValue keyValue;
    SetNumber(&keyValue, n);
    return NewKey(L, t, &keyValue);
}

TValue* TableSetString(lua_State* L, Table* t, StringObject* key) {
    t->flags = 0;
    const TValue* slot = TableGetString(t, key);
    if (slot != &kNilObject)
        return const_cast<TValue*>(slot);
    TValue keyValue;
    SetString(&keyValue, key);
    return NewKey(L, t, &keyValue);
}

int TableNextEntry(Table* t, const TValue* key, TValue* keyOut, TValue* valueOut) {
    /* position of the previous key in the order: array part, then nodes */
    int position = -1;
    if (!IsNil(key)) {
        TValue* slot = key->tt == LUA_TNUMBER ? ArraySlot(t, key->value.n) : nullptr;
        if (slot != nullptr) {
            position = static_cast<int>(slot - t->array);
        } else {
            TableNode* node = FindNode(t, key);
            if (node == nullptr)
                return -1;
            position = t->arraySize + static_cast<int>(node - t->node);
        }
    }
    for (++position; position < t->arraySize; ++position) {
        if (IsNil(&t->array[position]))
            continue;
        SetNumber(keyOut, static_cast<lua_Number>(position + 1));
        SetObject(valueOut, &t->array[position]);
        return 1;
    }
    for (int index = position - t->arraySize; index < AllocatedNodes(t); ++index) {
        const TableNode* node = &t->node[index];
        if (IsNil(&node->value))
            continue;
        SetObject(keyOut, &node->key);
        SetObject(valueOut, &node->value);
        return 1;
    }
    return 0;
}

int TableCountToFirstNil(Table* t) {
    /* a walk over the array part's tags, then key by key through the hash part */
    int count = 0;
    const TValue* array = t->array;
    while (count < t->arraySize && !IsNil(&array[count])) ++count;
    if (count < t->arraySize) return count;
    while (count < INT_MAX && !IsNil(TableGetInt(t, count + 1))) ++count;
    return count;
}

bool TableNext(lua_State* L, Table* t, StkId key) {
    int found = TableNextEntry(t, key, key, key + 1);
    if (found < 0)
        RunError(L, "invalid key for `next'");
    return found != 0;
}

void TableResize(lua_State* L, Table* t, int narray, int log2Hash) {
    if (narray < 0 || narray > kLargestArray || log2Hash < 0 || log2Hash > LuaLimit::MaxArrayBits)
        RunError(L, "table overflow");
    /*
    ** Everything that can fail is allocated before the table is touched, so a
    ** memory error leaves it exactly as it was.
    */
    int nodeCount = log2Hash > 0 ? 1 << log2Hash : 0;
    TableNode* newNodes = &kDummyNode;
    if (nodeCount > 0)
        newNodes = MemoryNewArray<TableNode>(L, static_cast<std::size_t>(nodeCount));
    NodeVectorGuard nodeGuard(L, newNodes, nodeCount);
    int oldArraySize = t->arraySize;
    TValue* oldArray = t->array;
    TValue* newArray = oldArray;
    if (narray > oldArraySize) {
        /* growing in place keeps the old entries; on failure the old block is intact */
        newArray = MemoryResizeArray(L, oldArray, static_cast<std::size_t>(oldArraySize),
                                     static_cast<std::size_t>(narray));
        oldArray = nullptr;
    } else if (narray < oldArraySize) {
        newArray = narray > 0 ? MemoryNewArray<TValue>(L, static_cast<std::size_t>(narray)) : nullptr;
    } else {
        oldArray = nullptr;
    }
    nodeGuard.Commit();

    /* from here on nothing allocates when the new sizes hold every key */
    TableNode* oldNodes = t->node;
    int oldNodeCount = AllocatedNodes(t);
    if (nodeCount > 0)
        InstallEmptyNodes(t, newNodes, log2Hash);
    else {
        t->node = &kDummyNode;
        t->log2NodeSize = 0;
        t->freeLimit = 0;
    }
    if (oldArray == nullptr) {
        for (int i = oldArraySize; i < narray; ++i)
            SetNil(&newArray[i]);
        t->array = newArray;
        t->arraySize = narray;
    } else {
        /* shrinking: keep the head, move the tail to the hash part */
        for (int i = 0; i < narray; ++i)
            newArray[i] = oldArray[i];
        t->array = newArray;
        t->arraySize = narray;
        for (int i = narray; i < oldArraySize; ++i) {
            if (!IsNil(&oldArray[i])) {
                TValue key;
                SetNumber(&key, static_cast<lua_Number>(i + 1));
                PlaceKey(t, &key)->value = oldArray[i];
            }
        }
        MemoryFreeArray(L, oldArray, static_cast<std::size_t>(oldArraySize));
    }
    /* every key is distinct and has its place: no lookup, no rehash */
    for (int i = oldNodeCount - 1; i >= 0; --i) {
        const TableNode* old = &oldNodes[i];
        if (IsNil(&old->value))
            continue;
        if (old->key.tt == LUA_TNUMBER) {
            if (TValue* slot = ArraySlot(t, old->key.value.n)) {
                *slot = old->value;
                continue;
            }
        }
        PlaceKey(t, &old->key)->value = old->value;
    }
    if (oldNodeCount > 0)
        MemoryFreeArray(L, oldNodes, static_cast<std::size_t>(oldNodeCount));
}
