/*
** LuaTableLib.cpp: the table library of the interpreter (the global table
** `table`): concat, foreach, foreachi, getn, setn, insert, remove and sort.
**
** Sizes follow Lua 5.0's rules through luaL_getn and luaL_setn (the "n"
** field, else a size recorded by setn, else the count up to the first nil).
** Two faults of Lua 5.0 are mended:
** - table.remove with a position outside 1..n removes nothing and returns
**   nil (Lua 5.0 removed the last element for n+1 and shifted the array
**   through t[0] for 0).
** - table.sort never reads or writes outside 1..n, whatever the comparator
**   does. A comparator that is not a strict order (one that always says
**   true, say) either lets the sort finish with the elements in some order
**   or raises "invalid order function for sorting"; `<=' on distinct values
**   sorts as `<' does. The elements are only ever permuted. Worst case is
**   quadratic.
** Integer arguments are truncated toward zero and saturated to the int
** range rather than cast (a cast of NaN or of a huge number is undefined).
**
** A size set with table.setn needs no memory, so the loops over it are
** charged to the instruction budget and the count hook as instructions (one
** per element moved, visited or compared; string comparisons by length):
** table.setn(t, 2^31 - 1) and a native function given to foreachi or sort
** would otherwise keep one call running for hours under any budget.
**
** The library reads and writes elements raw, as lua_rawgeti and
** lua_rawseti would (it does not look at metamethods of the table itself),
** but on the table directly: insert, remove and sort move elements on every
** call, and going through the stack for each one costs more than the move.
** Values being compared still sit on the interpreter stack, where the
** collector sees them while a comparator runs.
*/
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "Lua/LuaBuiltins.h"
#include "Lua/LuaCall.h"
#include "Lua/LuaState.h"
#include "Lua/LuaTable.h"
#include "Lua/LuaVM.h"
#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Lua/lualib.h"

namespace {

int SaturatedInt(lua_Number value) {
    if (!(value == value)) return 0;
    if (value >= 2147483647.0) return 2147483647;
    if (value <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(value);
}

int CheckInt(lua_State* L, int arg) { return SaturatedInt(luaL_checknumber(L, arg)); }

int OptInt(lua_State* L, int arg, int def) {
    return SaturatedInt(luaL_optnumber(L, arg, static_cast<lua_Number>(def)));
}

int CheckedSize(lua_State* L, int arg) {
    luaL_checktype(L, arg, LUA_TTABLE);
    return luaL_getn(L, arg);
}

/* the table at argument 1, which the caller has checked */
Table* TableArgument(lua_State* L) { return TableValue(L->base); }

/* t[to] = t[from], raw (the source is copied first: the store may rehash) */
void MoveElement(lua_State* L, Table* t, int from, int to) {
    TValue value;
    SetObject(&value, TableGetInt(t, from));
    SetObject(TableSetInt(L, t, to), &value);
}

int TableForeachi(lua_State* L) {
    int size = CheckedSize(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    WorkMeter work(L);
    for (int i = 1; i <= size; i++) {
        work.Add(1);
        lua_pushvalue(L, 2);
        lua_pushnumber(L, static_cast<lua_Number>(i));
        lua_rawgeti(L, 1, i);
        lua_call(L, 2, 1);
        if (!lua_isnil(L, -1)) return 1;
        lua_pop(L, 1);
    }
    return 0;
}

int TableForeach(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushnil(L);
    WorkMeter work(L);
    while (lua_next(L, 1)) {
        work.Add(1);
        lua_pushvalue(L, 2);
        lua_pushvalue(L, -3); /* key */
        lua_pushvalue(L, -3); /* value */
        lua_call(L, 2, 1);
        if (!lua_isnil(L, -1)) return 1;
        lua_pop(L, 2); /* the result and the value; the key stays for lua_next */
    }
    return 0;
}

int TableGetn(lua_State* L) {
    lua_pushnumber(L, static_cast<lua_Number>(CheckedSize(L, 1)));
    return 1;
}

int TableSetn(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_setn(L, 1, CheckInt(L, 2));
    return 0;
}

/*
** The common call, an append to a table without a field "n": the size is
** the one the table records, else its count, and the new size is recorded
** as luaL_setn records it.
*/
bool AppendQuickly(lua_State* L) {
    if (lua_gettop(L) != 2 || !IsTable(L->base)) return false;
    Table* t = TableArgument(L);
    if (!IsNil(TableGetString(t, G(L)->fixedNames[NAME_N]))) return false;
    int size = t->recordedSize >= 0 ? t->recordedSize : TableCountToFirstNil(t);
    if (size == 2147483647) return false; /* the general path raises the overflow */
    t->recordedSize = size + 1;
    TValue value;
    SetObject(&value, L->base + 1);
    SetObject(TableSetInt(L, t, size + 1), &value);
    return true;
}

int TableInsert(lua_State* L) {
    if (AppendQuickly(L)) return 0;
    int valueArg = lua_gettop(L);
    long long size = static_cast<long long>(CheckedSize(L, 1)) + 1;
    long long position;
    if (valueArg == 2) {
        position = size; /* append */
    } else {
        position = CheckInt(L, 2);
        if (position > size) size = position; /* inserting past the end grows the size */
        valueArg = 3;                         /* arguments after the value are ignored */
    }
    if (size > 2147483647LL) luaL_error(L, "table overflow");
    if (CountingInstructions(L)) ChargeInstructions(L, size - position); /* before anything moves */
    luaL_setn(L, 1, static_cast<int>(size));
    Table* t = TableArgument(L);
    if (position >= 1 && size <= t->arraySize) /* every element moved lies in the array part */
        std::memmove(&t->array[position], &t->array[position - 1],
                     static_cast<std::size_t>(size - position) * sizeof(TValue));
    else
        for (long long i = size - 1; i >= position; i--) MoveElement(L, t, static_cast<int>(i), static_cast<int>(i + 1));
    TValue value;
    SetObject(&value, L->base + (valueArg - 1));
    SetObject(TableSetInt(L, t, static_cast<int>(position)), &value);
    return 0;
}

int TableRemove(lua_State* L) {
    int size = CheckedSize(L, 1);
    int position = OptInt(L, 2, size);
    if (size <= 0) return 0; /* an empty table gives nothing back */
    if (position < 1 || position > size) {
        lua_pushnil(L);
        return 1;
    }
    if (CountingInstructions(L)) ChargeInstructions(L, size - position); /* before anything moves */
    luaL_setn(L, 1, size - 1);
    Table* t = TableArgument(L);
    SetObject(L->top, TableGetInt(t, position)); /* the result */
    ++L->top;
    if (size <= t->arraySize) /* every element moved lies in the array part */
        std::memmove(&t->array[position - 1], &t->array[position],
                     static_cast<std::size_t>(size - position) * sizeof(TValue));
    else
        for (int i = position; i < size; i++) MoveElement(L, t, i + 1, i);
    SetNil(TableSetInt(L, t, size));
    return 1;
}

int TableConcat(lua_State* L) {
    size_t separatorLength;
    const char* separator = luaL_optlstring(L, 2, "", &separatorLength);
    long long first = OptInt(L, 3, 1);
    long long last = OptInt(L, 4, 0);
    luaL_checktype(L, 1, LUA_TTABLE);
    if (last == 0) last = luaL_getn(L, 1);
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    Table* t = TableArgument(L);
    for (long long i = first; i <= last; i++) {
        /*
        ** A string that fits the buffer's room is copied from the table in one
        ** move, which allocates nothing. Anything else goes through the stack,
        ** which anchors it: making room runs the collector, whose finalizers
        ** may take the string out of the table; a number becomes text there.
        */
        const TValue* element = TableGetInt(t, static_cast<int>(i));
        std::size_t room = static_cast<std::size_t>(buffer.buffer + LUAL_BUFFERSIZE - buffer.p);
        if (IsString(element) && StringValue(element)->length <= room) {
            luaL_addlstring(&buffer, StringText(element), StringValue(element)->length);
        } else {
            lua_rawgeti(L, 1, static_cast<int>(i));
            luaL_argcheck(L, lua_isstring(L, -1), 1, "table contains non-strings");
            luaL_addvalue(&buffer);
        }
        if (i != last && separatorLength > 0) luaL_addlstring(&buffer, separator, separatorLength);
    }
    luaL_pushresult(&buffer);
    return 1;
}

/*
** Sorting: a quicksort on the array part 1..n through raw access. The
** comparator (argument 2) is nil for the `<' of the language. Values being
** compared or swapped sit on the interpreter stack, so every swap is two
** rawseti of values already read.
*/
class ArraySorter {
public:
    explicit ArraySorter(lua_State* state)
        : L(state), table_(TableArgument(state)), hasComparator_(!lua_isnil(state, 2)), work_(state) {}

    void Sort(int low, int high) {
        while (low < high) {
            OrderEnds(low, high);
            if (high - low == 1) return;
            int middle = low + (high - low) / 2;
            OrderMiddle(low, middle, high);
            if (high - low == 2) return;
            int pivotPlace = Partition(low, middle, high);
            /* recurse into the smaller part and loop on the larger: the C stack stays logarithmic */
            if (pivotPlace - low < high - pivotPlace) {
                Sort(low, pivotPlace - 1);
                low = pivotPlace + 1;
            } else {
                Sort(pivotPlace + 1, high);
                high = pivotPlace - 1;
            }
        }
    }

private:
    /* the value at absolute stack index i (the stack may move while a comparator runs) */
    StkId At(int i) const { return L->base + (i - 1); }
    int Top() const { return static_cast<int>(L->top - L->base); }
    void Pop(int n) { L->top -= n; }

    /* true when the value at stack index a sorts before the one at b (absolute indices) */
    bool Less(int a, int b) {
        work_.Add(1);
        if (!hasComparator_) {
            /* two strings: the sort meters the comparison itself (LessThan would charge it again) */
            if (IsString(At(a)) && IsString(At(b))) {
                work_.Add(ComparisonSteps(At(a), At(b)));
                return CompareStrings(StringValue(At(a)), StringValue(At(b))) < 0;
            }
            return LessThan(L, At(a), At(b));
        }
        StkId call = L->top;
        SetObject(call, At(2));
        SetObject(call + 1, At(a));
        SetObject(call + 2, At(b));
        L->top = call + 3;
        Call(L, call, 1);
        bool result = !IsFalse(L->top - 1);
        --L->top;
        return result;
    }

    /* two strings compare by strcoll, about this many bytes in the time of an instruction */
    static constexpr std::size_t kBytesComparedPerStep = 16;
    static long long ComparisonSteps(const TValue* a, const TValue* b) {
        std::size_t shorter = std::min(StringValue(a)->length, StringValue(b)->length);
        return static_cast<long long>(shorter / kBytesComparedPerStep);
    }

    void Push(int i) {
        SetObject(L->top, TableGetInt(table_, i));
        ++L->top;
    }

    /* the value on top into t[i], popped */
    void Store(int i) {
        SetObject(TableSetInt(L, table_, i), L->top - 1);
        --L->top;
    }

    /* with t[i] and t[j] pushed in that order: t[i] = old t[j], t[j] = old t[i] */
    void StoreSwapped(int i, int j) {
        Store(i);
        Store(j);
    }

    /* raises the error: luaL_error does not return */
    void InvalidOrder() { luaL_error(L, "invalid order function for sorting"); }

    void OrderEnds(int low, int high) {
        Push(low);
        Push(high);
        int top = Top();
        if (Less(top, top - 1))
            StoreSwapped(low, high);
        else
            Pop(2);
    }

    /* afterwards t[low] <= t[middle] <= t[high] for a consistent comparator */
    void OrderMiddle(int low, int middle, int high) {
        Push(middle);
        Push(low);
        int top = Top();
        if (Less(top - 1, top)) {
            StoreSwapped(middle, low);
            return;
        }
        Pop(1);
        Push(high);
        top = Top();
        if (Less(top, top - 1))
            StoreSwapped(middle, high);
        else
            Pop(2);
    }

    /*
    ** Moves the pivot t[middle] to high-1 and partitions low+1..high-2 around
    ** it; returns the pivot's final place. The scans never pass their
    ** sentinels, the pivot's own slot high-1 and t[low], so they stay inside
    ** low..high whatever the comparator says; and they never compare the
    ** pivot with itself, so `<=' on distinct values sorts like `<'. When a
    ** scan reaches its sentinel, the order is checked there instead: t[high]
    ** cannot sort before the pivot nor the pivot before t[low] (the median
    ** of three put them so), unless the comparator contradicts itself.
    */
    int Partition(int low, int middle, int high) {
        Push(middle);
        int pivot = Top();
        Push(high - 1);
        Store(middle);
        SetObject(L->top, At(pivot));
        ++L->top;
        Store(high - 1);
        int i = low;
        int j = high - 1;
        for (;;) {
            /* up to the first t[i] that does not sort before the pivot */
            for (;;) {
                if (++i == high - 1) {
                    CheckNotBefore(high, pivot);
                    Push(i);
                    break;
                }
                Push(i);
                if (!Less(Top(), pivot)) break;
                Pop(1);
            }
            /* down to the first t[j] that does not sort after the pivot */
            for (;;) {
                if (--j == low) {
                    CheckNotAfter(pivot, low);
                    Push(j);
                    break;
                }
                Push(j);
                if (!Less(pivot, Top())) break;
                Pop(1);
            }
            if (j < i) {
                Pop(2);
                break;
            }
            StoreSwapped(i, j);
        }
        Pop(1); /* the pivot */
        Push(high - 1);
        Push(i);
        StoreSwapped(high - 1, i);
        return i;
    }

    /* t[position] must not sort before the value at stack index `value` */
    void CheckNotBefore(int position, int value) {
        Push(position);
        bool before = Less(Top(), value);
        Pop(1);
        if (before) InvalidOrder();
    }

    /* the value at stack index `value` must not sort before t[position] */
    void CheckNotAfter(int value, int position) {
        Push(position);
        bool before = Less(value, Top());
        Pop(1);
        if (before) InvalidOrder();
    }

    lua_State* L;
    Table* table_; /* argument 1, anchored there */
    bool hasComparator_;
    WorkMeter work_;
};

int TableSort(lua_State* L) {
    int size = CheckedSize(L, 1);
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2); /* argument 2 is now present, nil without a comparator */
    ArraySorter(L).Sort(1, size);
    return 0;
}

const luaL_reg kTableFunctions[] = {
    {"concat", TableConcat},
    {"foreach", TableForeach},
    {"foreachi", TableForeachi},
    {"getn", TableGetn},
    {"setn", TableSetn},
    {"insert", TableInsert},
    {"remove", TableRemove},
    {"sort", TableSort},
    {nullptr, nullptr},
};

}  // namespace

LUALIB_API int luaopen_table(lua_State* L) {
    luaL_openlib(L, LUA_TABLIBNAME, kTableFunctions, 0);
    MarkBuiltin(L, "getn", BUILTIN_GETN);
    MarkOwnErrorsOnly(L, kTableFunctions);
    return 1;
}
