// OutOfMemoryTest.cpp: the interpreter's pool running dry anywhere in a host's work.
//
// One small workload touches every operation of the host interface: construction,
// libraries, a script, getters, tables, iteration, setters, wide text, native functions,
// bound variables, bindings, references, loading text from a stream, a collection and
// destruction. The sweep refuses the Nth request of the pool "Lua" for every N over that
// workload, once and then from the Nth on. Nothing may abort; a constructor that cannot finish throws
// std::bad_alloc; every other failure reaches the alert callback as "not enough memory"; once memory is back
// the state works; and nothing is left behind in the pool afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "../Platform/TempFolder.h"
#include "Lua/lua.h"
#include "Ostrel/LuaBinding.h"
#include "Ostrel/LuaGameData.h"
#include "Ostrel/Ostrel.h"
#include "Ostrel/OstrelInternal.h"
#include "Ostrel/OstrelSave.h"
#include "Platform/DataStream.h"
#include "Platform/Memory.h"
#include "Platform/VirtualFiles.h"

namespace {

int Getter(lua_State* L) {
    lua_pushnumber(L, 5);
    return 1;
}

int Setter(lua_State*) {
    return 0;
}

int Native(lua_State* L) {
    lua_pushstring(L, "native result");
    return 1;
}

// What one run of the workload saw.
struct RunRecord {
    bool constructed = false;
    std::vector<std::string> alerts;
    std::string printed; // LoadLua reports what fails while compiling through print

    std::uint64_t failuresAfterConstruction = 0;
};

void Workload(Ostrel& o) {
    o.RegisterLibrary(Ostrel::STDLIB_STRING);
    o.RegisterLibrary(Ostrel::STDLIB_MATH);
    o.RunString(
        "cfg = { name = string.upper('unit'), hp = math.floor(10.5), alive = true, list = { 1, 2, 3 } } "
        "function f() return cfg.hp end",
        false);

    double number = 0;
    bool flag = false;
    std::string text;
    int integer = 0;
    o.GetNumber("missing", number);
    o.PushTable("cfg");
    o.GetString("name", text);
    o.GetNumber("hp", number);
    OstrelGetInt(o, "hp", integer);
    o.GetBoolean("alive", flag);
    for (Ostrel::Iterator it = o.IterateBegin(); it != o.IterateEnd(); ++it) {
        o.GetType(it.GetName());
    }
    o.CountEntry();
    o.SetNumber("hp", 11);
    o.SetString("label", "first");
    o.SetBoolean("alive", false);
    o.PushTable("inner");
    o.SetNumber("depth", 2);
    o.PopTable();
    o.PopTable();

    OstrelSetWString(o, "wide", L"wide \u00e9");
    std::wstring wide;
    OstrelGetWString(o, "wide", wide);

    o.RegisterCFunc("native", Ostrel::LuaFunc{Native, 0, nullptr});
    o.BindVar("bound", Ostrel::LuaFunc{Getter, 0, nullptr}, Ostrel::LuaFunc{Setter, 0, nullptr});
    o.GetNumber("bound", number);
    LuaBinding::Obj binding = LuaBinding::Bind(
        &o, "Echo", boost::function1<LuaBinding::StackVar, const char*>([](const char* argument) {
            lua_State* L = LuaBinding::GetContext();
            lua_pushstring(L, argument);
            return LuaBinding::StackVar(L, 0);
        }));
    o.RunString("echoed = Echo('x') .. native()", false);

    Ostrel::RefFunction function = o.CreateRefFunction("f");
    Ostrel::RefTable table = o.CreateRefTable("cfg");
    o.PushTable(table);
    o.GetNumber("hp", number);
    o.PopTable();
    char name[32];
    o.GetRefFunctionName(function, name, sizeof name);
    o.RemoveRefFunction(function);
    o.RemoveRefTable(table);

    MemoryStream saved;
    const std::string savedText = "loaded = { count = 3 }";
    saved.Open(0, STREAM_MODE_READWRITE);
    saved.Write(savedText.data(), static_cast<unsigned>(savedText.size()));
    saved.SetPos(0);
    OstrelSave::LoadLua(o, saved);

    o.DoGarbageCollectionNow();
    binding.Reset();
}

// Runs the workload with the pool failing as asked; the state is destroyed before the
// function returns. Also checks that the state is usable once memory is back.
RunRecord RunOnce(MemoryPool& pool, std::uint64_t failAt, bool persistent) {
    RunRecord record;
    pool.FailRequest(failAt, persistent);
    try {
        Ostrel o("oom");
        record.constructed = true;
        o.SetOnAlert([&record](const char* message) { record.alerts.push_back(message); });
        o.SetOnPrint([&record](const char* text) { record.printed += text; });
        const std::uint64_t failuresBefore = pool.GetStats().failures;
        Workload(o);
        record.failuresAfterConstruction = pool.GetStats().failures - failuresBefore;
        pool.FailRequest(0);
        EXPECT_EQ(lua_gettop(o.GetState()), 1) << "failing request " << failAt;
        EXPECT_TRUE(o.RunString("probe = 20 + 1", false)) << "failing request " << failAt;
        double probe = 0;
        EXPECT_TRUE(o.GetNumber("probe", probe)) << "failing request " << failAt;
        EXPECT_EQ(probe, 21) << "failing request " << failAt;
        pool.FailRequest(failAt, persistent); // destruction runs short of memory too
    } catch (const std::bad_alloc&) {
        EXPECT_FALSE(record.constructed) << "std::bad_alloc after construction, request " << failAt;
    }
    pool.FailRequest(0);
    return record;
}

// The requests of the pool that one run of the workload makes.
std::uint64_t RequestsOfOneRun(MemoryPool& pool) {
    static std::uint64_t requests = 0;
    if (requests == 0) {
        RunOnce(pool, 0, false); // the first construction makes the process-wide objects
        const std::uint64_t before = pool.GetRequestCount();
        RunRecord clean = RunOnce(pool, 0, false);
        requests = pool.GetRequestCount() - before;
        EXPECT_TRUE(clean.alerts.empty()) << clean.alerts[0];
    }
    return requests;
}

// Refuses every request of one run in turn, once or from there on, and checks each run.
void Sweep(bool persistent) {
    MemoryPool& pool = OstrelDetail::InterpreterPool();
    const std::uint64_t requests = RequestsOfOneRun(pool);
    ASSERT_GT(requests, 100u);
    for (std::uint64_t failAt = 1; failAt <= requests + 1; ++failAt) {
        const PoolStats before = pool.GetStats();
        const RunRecord record = RunOnce(pool, failAt, persistent);
        const PoolStats after = pool.GetStats();
        EXPECT_EQ(after.liveBytes, before.liveBytes) << "leak, request " << failAt;
        EXPECT_EQ(after.liveBlocks, before.liveBlocks) << "request " << failAt;
        if (record.failuresAfterConstruction > 0) {
            EXPECT_TRUE(!record.alerts.empty() ||
                        record.printed.find("not enough memory") != std::string::npos)
                << "silent failure, request " << failAt;
        }
        // The failure is reported first; with a single failure, later steps may then
        // fail for what the failed one did not do (a function that is not there).
        if (!record.alerts.empty()) {
            EXPECT_EQ(record.alerts.front(), "not enough memory") << "request " << failAt;
        }
        if (persistent) {
            for (const std::string& alert : record.alerts) {
                EXPECT_EQ(alert, "not enough memory") << "request " << failAt;
            }
        }
    }
}

TEST(OutOfMemory, EachSingleRefusedRequestIsAFailureResult) {
    Sweep(false);
}

TEST(OutOfMemory, EveryRequestRefusedFromTheNthOnIsAFailureResult) {
    Sweep(true);
}

} // namespace

namespace {

// A PushTable that fails enters the spare table, so that each PopTable of the host still
// has its pair: at every depth of the table stack, and for failures nested without end
// while no memory is left, when not even the stack can grow.
TEST(OutOfMemory, EveryFailedPushTablePairsWithAPopTable) {
    MemoryPool& pool = OstrelDetail::InterpreterPool();
    for (int depth = 0; depth <= 40; ++depth) {
        Ostrel o("depth");
        std::vector<std::string> alerts;
        o.SetOnAlert([&alerts](const char* message) { alerts.push_back(message); });
        for (int level = 0; level < depth; ++level) {
            o.PushTable(("level" + std::to_string(level)).c_str());
        }
        pool.FailRequest(1, true);
        const int nested = 200;
        for (int level = 0; level < nested; ++level) {
            o.PushTable("fresh");
            o.SetNumber("inside", level); // written nowhere
        }
        double inside = -1;
        EXPECT_FALSE(o.GetNumber("inside", inside)) << "depth " << depth;
        for (int level = 0; level < nested; ++level) {
            o.PopTable();
        }
        pool.FailRequest(0);
        ASSERT_FALSE(alerts.empty());
        EXPECT_EQ(alerts.front(), "not enough memory");
        EXPECT_EQ(lua_gettop(o.GetState()), 1 + depth) << "depth " << depth;
        // The real tables are still there, and current in turn.
        for (int level = depth - 1; level >= 0; --level) {
            o.SetNumber("probe", level);
            o.PopTable();
            EXPECT_EQ(o.GetType(("level" + std::to_string(level)).c_str()), Ostrel::LUATYPE_TABLE);
        }
        EXPECT_EQ(lua_gettop(o.GetState()), 1) << "depth " << depth;
        EXPECT_TRUE(o.RunString("probe = 1", false));
    }
}

} // namespace

namespace {

// Refuses the Nth request of the pool counted over several phases of a run, with the
// refusals paused between them.
class PhasedFailure {
public:
    PhasedFailure(MemoryPool& pool, std::uint64_t failAt, bool persistent)
        : m_pool(pool), m_failAt(failAt), m_persistent(persistent) {}
    void Begin() {
        m_start = m_pool.GetRequestCount();
        if (m_failAt == 0) {
            return;
        }
        if (m_failAt > m_used) {
            m_pool.FailRequest(m_failAt - m_used, m_persistent);
        } else if (m_persistent) {
            m_pool.FailRequest(1, true); // past the Nth: every request stays refused
        }
    }
    void End() {
        m_pool.FailRequest(0);
        m_used += m_pool.GetRequestCount() - m_start;
    }
    std::uint64_t Requests() const { return m_used; }

private:
    MemoryPool& m_pool;
    std::uint64_t m_failAt;
    bool m_persistent;
    std::uint64_t m_start = 0;
    std::uint64_t m_used = 0;
};

// The attribute loader under the same sweep: a file that inherits one file and
// references another, on a state constructed while memory was plentiful. Construction
// of the loader, Load (with its nested loads through Inherit and Reference), InheritMeta
// and Reset each meet the refused request.
class GameDataSweep {
public:
    GameDataSweep() {
        VirtualFiles::Mount("OOMDATA", m_folder.Path().c_str());
        m_folder.WriteFile("base/unit.lua", "GameData = { health = 100, armour = { kind = 'light' } }\n"
                                            "MetaData = { health = 'hit points' }\n");
        m_folder.WriteFile("gear/cloak.lua", "GameData = { weight = 2 }\n");
        m_folder.WriteFile("units/scout.lua", "GameData = Inherit('base/unit.lua')\n"
                                              "GameData.health = 80\n"
                                              "GameData.gear = Reference('gear/cloak.lua')\n"
                                              "MetaData = InheritMeta('base/unit.lua')\n");
    }
    ~GameDataSweep() { VirtualFiles::Unmount("OOMDATA"); }

    // One run with the Nth request refused (0: none), once or from there on; the state is
    // gone afterwards. The refusals pause between the phases of the run for its checks,
    // and the counting goes on where it paused. Returns the requests the run made.
    std::uint64_t Run(MemoryPool& pool, std::uint64_t failAt, bool persistent) {
        Ostrel o("gamedata");
        std::vector<std::string> alerts;
        o.SetOnAlert([&alerts](const char* message) { alerts.push_back(message); });
        o.SetOnPrint([](const char*) {});
        EXPECT_TRUE(o.RegisterLibrary(Ostrel::STDLIB_STRING));
        EXPECT_TRUE(o.RunString("GameData = { marker = 'data' } MetaData = { marker = 'meta' } "
                                "keptData = GameData keptMeta = MetaData",
                                false));
        const std::string where = "request " + std::to_string(failAt) + (persistent ? " on" : "");
        PhasedFailure failure(pool, failAt, persistent);

        // Construction and Load, with the nested loads of Inherit and Reference.
        failure.Begin();
        std::unique_ptr<LuaGameData::Loader> loader = std::make_unique<LuaGameData::Loader>(o, m_roots);
        const bool loaded = loader->Load("units/scout.lua");
        failure.End();
        EXPECT_EQ(lua_gettop(o.GetState()), 1) << where;
        if (!loaded) {
            const std::string& error = loader->GetLastError();
            const bool told =
                error.find("not enough memory") != std::string::npos ||
                (!alerts.empty() && alerts.front().find("not enough memory") != std::string::npos);
            EXPECT_TRUE(told) << where << ": " << error;
        }
        EXPECT_TRUE(o.RunString(loaded ? "assert(rawget(_G, 'units/scout.lua').gear.weight == 2)"
                                       : "assert(rawget(_G, 'units/scout.lua') == nil)",
                                false))
            << where;
        // The working globals are back, and no parked copy is left.
        EXPECT_TRUE(o.RunString("assert(rawequal(GameData, keptData) and rawequal(MetaData, keptMeta)) "
                                "for k in next, _G do assert(type(k) ~= 'string' or "
                                "not (string.find(k, '^t_%d+$') or string.find(k, '^tm_%d+$')), k) end",
                                false))
            << where;

        // Reset, with another table current (the functions are bound again there), and
        // the loader's end.
        o.PushTable("elsewhere");
        failure.Begin();
        loader->Reset();
        loader.reset();
        failure.End();
        o.PopTable();
        EXPECT_EQ(lua_gettop(o.GetState()), 1) << where;

        // Usable: a loader made now loads the tree.
        LuaGameData::Loader again(o, m_roots);
        EXPECT_TRUE(again.Load("units/scout.lua")) << where << ": " << again.GetLastError();
        o.PushTable("units/scout.lua");
        double health = 0;
        EXPECT_TRUE(o.GetNumber("health", health)) << where;
        EXPECT_EQ(health, 80) << where;
        o.PopTable();
        return failure.Requests();
    }

private:
    TempFolder m_folder;
    std::vector<std::string> m_roots{"OOMDATA:"};
};

void SweepGameData(bool persistent) {
    MemoryPool& pool = OstrelDetail::InterpreterPool();
    GameDataSweep sweep;
    sweep.Run(pool, 0, false); // the process-wide objects
    const std::uint64_t requests = sweep.Run(pool, 0, false);
    ASSERT_GT(requests, 50u);
    for (std::uint64_t failAt = 1; failAt <= requests + 1; ++failAt) {
        const PoolStats before = pool.GetStats();
        sweep.Run(pool, failAt, persistent);
        const PoolStats after = pool.GetStats();
        EXPECT_EQ(after.liveBytes, before.liveBytes) << "leak, request " << failAt;
        EXPECT_EQ(after.liveBlocks, before.liveBlocks) << "request " << failAt;
    }
}

TEST(OutOfMemory, TheAttributeLoaderTurnsEachRefusedRequestIntoAFailure) {
    SweepGameData(false);
}

TEST(OutOfMemory, TheAttributeLoaderTurnsEveryRequestRefusedFromTheNthOnIntoAFailure) {
    SweepGameData(true);
}

} // namespace
