// fuzz_host.cpp: a libFuzzer target over the host interface of a configuration state.
//
// Build and run from the root of the repository (see fuzz/README.md):
//
//   cmake --build build/fuzz --target fuzz_host
//   mkdir -p build/fuzz/host-corpus build/fuzz/artifacts
//   build/fuzz/fuzz/fuzz_host -dict=fuzz/lua.dict -max_total_time=600 -rss_limit_mb=2048
//         -timeout=10 -artifact_prefix=build/fuzz/artifacts/ build/fuzz/host-corpus
//         fuzz/host-corpus fuzz/corpus
//
// The input is a script with two leading bytes of settings. Byte 0 picks a limit for the
// interpreter's memory pool (bits 0-5: 16 KiB steps above what is in use before the state
// is made, 0 for 64 MiB), whether the alert callback throws (bit 6) and whether the print
// callback calls back into the state (bit 7); byte 1 picks the instruction budget (1000
// to 256000 instructions per host call). The state is untrusted and has the string,
// table and math libraries, native functions that throw, that read back through the host
// interface and that echo through the binding layer, and a bound variable and constant.
// The script runs with RunString; it may set metatables on the globals, replace _ALERT
// and _PRINT, raise errors, loop, make finalisers and exhaust the pool. Then the harness
// calls every accessor on a set of fixed names and on the names it finds by iterating
// the globals: typed getters and setters, wide text, tables entered by name and by
// reference, iteration and counting, references and their names, native functions and
// bound variables added and removed, a call by name, a collection and the release of
// the binding. It checks that no operation aborts or trips a sanitizer, that the table
// stack has its expected height after every operation, that no binding context is left
// behind, and that after the state is destroyed the pool holds no more than before.
//
// What it does not do: it does not check values (a script decides them) and does not
// bound the time spent inside one library function (see fuzz_lua).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "Lua/lua.h"
#include "Ostrel/LuaBinding.h"
#include "Ostrel/Ostrel.h"
#include "Ostrel/OstrelInternal.h"
#include "Platform/Diag.h"
#include "Platform/Memory.h"

namespace {

[[noreturn]] void Fail(const char* message) {
    std::fprintf(stderr, "fuzz_host: %s\n", message);
    std::abort();
}

constexpr std::size_t kLimitStep = 16 * 1024;
constexpr std::size_t kLargeLimit = std::size_t(64) << 20;
constexpr unsigned kMaxVisited = 32;

int ThrowStandard(lua_State*) {
    throw std::runtime_error("native failure");
}

int ThrowOther(lua_State*) {
    throw 7;
}

// Reads the global x through the host interface, with the globals as current table.
int ReadThroughHost(lua_State* L) {
    Ostrel* ostrel = Ostrel::GetOstrel(L);
    if (ostrel == nullptr) {
        ostrel = Ostrel::GetParentOstrel(L);
    }
    lua_State* main = ostrel->GetState();
    lua_pushvalue(main, LUA_GLOBALSINDEX);
    double number = 0;
    const bool found = ostrel->GetNumber("x", number);
    lua_pop(main, 1);
    lua_pushboolean(L, found);
    return 1;
}

int Getter(lua_State* L) {
    lua_pushnumber(L, 42);
    return 1;
}

int Setter(lua_State*) {
    return 0;
}

// One state's run; owns nothing of the process.
class HostRun {
public:
    HostRun(Ostrel& ostrel, bool alertThrows, bool printReenters)
        : m_ostrel(ostrel), m_state(ostrel.GetState()), m_depth(1) {
        m_ostrel.SetOnAlert([alertThrows](const char*) {
            if (alertThrows) {
                throw std::runtime_error("alert callback failure");
            }
        });
        m_ostrel.SetOnPrint([this, printReenters](const char*) {
            if (printReenters && m_reentries < 4) {
                ++m_reentries;
                m_ostrel.RunString("reentered = (reentered or 0) + 1", false);
                double count = 0;
                m_ostrel.GetNumber("reentered", count);
            }
        });
    }

    ~HostRun() {
        // The state outlives this object (its finalisers may still print).
        m_ostrel.SetOnAlert(Ostrel::TextCallback());
        m_ostrel.SetOnPrint(Ostrel::TextCallback());
    }
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;

    void Setup() {
        m_ostrel.RegisterLibrary(Ostrel::STDLIB_STRING);
        Check();
        m_ostrel.RegisterLibrary(Ostrel::STDLIB_TABLE);
        Check();
        m_ostrel.RegisterLibrary(Ostrel::STDLIB_MATH);
        Check();
        m_ostrel.RegisterCFunc("throwstd", Ostrel::LuaFunc{ThrowStandard, 0, nullptr});
        m_ostrel.RegisterCFunc("throwother", Ostrel::LuaFunc{ThrowOther, 0, nullptr});
        m_ostrel.RegisterCFunc("hostread", Ostrel::LuaFunc{ReadThroughHost, 0, nullptr});
        m_ostrel.BindVar("bound", Ostrel::LuaFunc{Getter, 0, nullptr}, Ostrel::LuaFunc{Setter, 0, nullptr});
        m_ostrel.BindConstant("constant", Ostrel::LuaFunc{Getter, 0, nullptr});
        Check();
        m_binding = LuaBinding::Bind(
            &m_ostrel, "Echo", boost::function1<LuaBinding::StackVar, const char*>([](const char* text) {
                lua_State* L = LuaBinding::GetContext();
                lua_pushstring(L, text);
                return LuaBinding::StackVar(L, 0);
            }));
        Check();
    }

    void RunScript(const std::string& script) {
        m_ostrel.RunString(script.c_str(), false);
        Check();
    }

    void CallEveryAccessor() {
        std::vector<std::string> names = {"a",    "b",      "c",      "x",     "t",
                                          "f",    "1",      "",       "bound", "constant",
                                          "Echo", "_ALERT", "_PRINT", "print", "hostread"};
        unsigned visited = 0;
        for (Ostrel::Iterator it = m_ostrel.IterateBegin();
             it != m_ostrel.IterateEnd() && visited < kMaxVisited; ++it, ++visited) {
            names.push_back(it.GetName());
            Check();
        }
        m_ostrel.CountEntry();
        Check();
        for (const std::string& name : names) {
            ReadAll(name.c_str());
            const Ostrel::LuaType type = m_ostrel.GetType(name.c_str());
            Check();
            if (type == Ostrel::LUATYPE_TABLE) {
                EnterTable(name.c_str());
            } else if (type == Ostrel::LUATYPE_FUNCTION) {
                UseFunction(name.c_str());
            }
        }
        WriteAll();
        m_ostrel.PushTableGlobals();
        ++m_depth;
        Check();
        ReadAll("a");
        m_ostrel.PopTable();
        --m_depth;
        Check();
        m_ostrel.DoGarbageCollectionNow();
        Check();
        m_binding.Reset();
        Check();
        m_ostrel.RunString("pcall(Echo, 'after release')", false);
        Check();
    }

private:
    // The table stack must be as deep as the harness made it, and no dispatched call
    // may be left on the context stack.
    void Check() {
        if (lua_gettop(m_state) != m_depth) {
            Fail("the table stack changed height");
        }
        if (!lua_istable(m_state, -1)) {
            Fail("the current table is not a table");
        }
        if (LuaBinding::GetContext() != nullptr) {
            Fail("a binding context was left behind");
        }
    }

    void ReadAll(const char* name) {
        double number = 0;
        bool flag = false;
        std::string text;
        char buffer[16];
        int integer = 0;
        unsigned long unsignedInteger = 0;
        std::wstring wide;
        m_ostrel.GetNumber(name, number);
        m_ostrel.GetBoolean(name, flag);
        m_ostrel.GetString(name, text);
        m_ostrel.GetString(name, buffer, sizeof buffer);
        OstrelGetInt(m_ostrel, name, integer);
        OstrelGetULong(m_ostrel, name, unsignedInteger);
        OstrelGetBool(m_ostrel, name, flag);
        OstrelGetWString(m_ostrel, name, wide);
        OstrelGetULongBigNumberSafe(m_ostrel, name, unsignedInteger);
        Check();
    }

    void EnterTable(const char* name) {
        m_ostrel.PushTable(name);
        ++m_depth;
        Check();
        m_ostrel.CountEntry();
        unsigned visited = 0;
        for (Ostrel::Iterator it = m_ostrel.IterateBegin();
             it != m_ostrel.IterateEnd() && visited < kMaxVisited; ++it, ++visited) {
            ReadAll(it.GetName());
        }
        m_ostrel.SetNumber("fuzzed", 1);
        ReadAll("1");
        m_ostrel.PopTable();
        --m_depth;
        Check();

        Ostrel::RefTable ref = m_ostrel.CreateRefTable(name);
        Check();
        m_ostrel.PushTable(ref);
        ++m_depth;
        Check();
        ReadAll("a");
        m_ostrel.PopTable();
        --m_depth;
        m_ostrel.RemoveRefTable(ref);
        Check();
    }

    void UseFunction(const char* name) {
        Ostrel::RefFunction ref = m_ostrel.CreateRefFunction(name);
        char functionName[32];
        m_ostrel.GetRefFunctionName(ref, functionName, sizeof functionName);
        m_ostrel.RemoveRefFunction(ref);
        Check();
        m_ostrel.RunString(name, true);
        Check();
    }

    void WriteAll() {
        m_ostrel.SetNumber("a", 2);
        m_ostrel.SetString("b", "text");
        m_ostrel.SetBoolean("c", true);
        OstrelSetWString(m_ostrel, "w", L"w\u00efde");
        OstrelSetULongBigNumberSafe(m_ostrel, "big", 4000000000ul);
        Check();
        m_ostrel.PushTable("made");
        ++m_depth;
        m_ostrel.SetNumber("inner", 1);
        m_ostrel.PopTable();
        --m_depth;
        Check();
        m_ostrel.RegisterCFunc("late", Ostrel::LuaFunc{Getter, 0, nullptr});
        m_ostrel.BindVar("lateBound", Ostrel::LuaFunc{Getter, 0, nullptr},
                         Ostrel::LuaFunc{Setter, 0, nullptr});
        m_ostrel.ClearVariable("lateBound");
        m_ostrel.ClearVariable("a");
        m_ostrel.ClearFunction("late");
        m_ostrel.SetName("renamed");
        m_ostrel.GetName();
        Check();
    }

    Ostrel& m_ostrel;
    lua_State* m_state;
    int m_depth;
    int m_reentries = 0;
    LuaBinding::Obj m_binding;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const unsigned limitSteps = data[0] & 0x3F;
    const bool alertThrows = (data[0] & 0x40) != 0;
    const bool printReenters = (data[0] & 0x80) != 0;
    const unsigned long budget = 1000ul * (1ul + data[1]);
    const std::string script(reinterpret_cast<const char*>(data + 2), size - 2);

    static const bool initialised = [] {
        Ostrel first;                            // the process-wide objects exist before the first measure
        DiagSetTraceHandler([](const char*) {}); // failing alert callbacks are noted there
        return true;
    }();
    (void)initialised;
    MemoryPool& pool = OstrelDetail::InterpreterPool();
    const PoolStats before = pool.GetStats();
    pool.SetByteLimit(before.liveBytes + (limitSteps == 0 ? kLargeLimit : limitSteps * kLimitStep));
    try {
        Ostrel ostrel("fuzz", Ostrel::UNTRUSTED);
        ostrel.SetInstructionBudget(budget);
        HostRun run(ostrel, alertThrows, printReenters);
        run.Setup();
        run.RunScript(script);
        run.CallEveryAccessor();
    } catch (const std::bad_alloc&) {
        // a state that could not be made, or a host container that could not grow
    }
    pool.SetByteLimit(0);
    const PoolStats after = pool.GetStats();
    if (after.liveBytes != before.liveBytes || after.liveBlocks != before.liveBlocks) {
        Fail("the pool holds more than before the state was made");
    }
    return 0;
}
