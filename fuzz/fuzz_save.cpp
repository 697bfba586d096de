// fuzz_save.cpp: a libFuzzer target for saved state: save -> load -> compare.
//
// Each input is Lua source text that runs in a configuration state (base, string, table
// and math libraries; no files: dofile, loadfile and require are removed; an instruction
// budget and a memory limit) and builds whatever globals it likes. The state is then
// saved with sorted keys, and the text must
//   - load into a fresh state that has only the base library,
//   - give back every saved value: numbers bit for bit, strings byte for byte, tables
//     entry for entry with their cycles,
//   - and, saved again and loaded again, give the same text a second time (the first
//     state may hold functions, whose absence can change how a table is written once).
// Any difference aborts, which libFuzzer reports as a crash with the input that caused
// it; so do crashes and sanitizer reports. A save may refuse a state (nesting too deep,
// sharing without end, more text than the fuzzer's stream takes): such inputs are fine.
// Inputs that set a save override are skipped: an override writes whatever text it
// likes, by design.
//
// Build and run from the root of the repository (one line each):
//   cmake -S . -B build/fuzz -G Ninja -DOSTREL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
//         -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
//   cmake --build build/fuzz --target fuzz_save
//   mkdir -p build/fuzz/save-corpus build/fuzz/artifacts
//   build/fuzz/fuzz/fuzz_save -dict=fuzz/lua.dict -max_total_time=600 -timeout=20
//         -rss_limit_mb=2048 -artifact_prefix=build/fuzz/artifacts/ build/fuzz/save-corpus
//         fuzz/save-corpus
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/Ostrel/SaveTestSupport.h"
#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"
#include "Ostrel/OstrelInternal.h"
#include "Ostrel/OstrelSave.h"
#include "Platform/Memory.h"

namespace {

constexpr std::size_t kLargestInput = 8192;
constexpr unsigned long kInstructionBudget = 500000;
constexpr std::size_t kMemoryLimit = std::size_t(256) << 20;
constexpr unsigned kLargestText = 4u << 20;

// A memory stream that takes no more than kLargestText bytes.
class BoundedStream : public MemoryStream {
public:
    unsigned Write(const void* data, unsigned count) override {
        if (GetLen() + static_cast<std::uint64_t>(count) > kLargestText) {
            return 0;
        }
        return MemoryStream::Write(data, count);
    }
};

[[noreturn]] void Fail(const char* what, const std::string& script, const std::string& text) {
    std::fprintf(stderr, "fuzz_save: %s\n--- script ---\n%s\n--- saved text ---\n%.4000s\n", what,
                 script.c_str(), text.c_str());
    std::abort();
}

void Quiet(Ostrel& config) {
    config.SetOnPrint([](const char*) {});
    config.SetOnAlert([](const char*) {});
}

bool SaveTo(Ostrel& config, std::string& text) {
    BoundedStream stream;
    stream.Open(0, STREAM_MODE_WRITE);
    const bool saved = OstrelSave::SaveLua(config, false, true, stream);
    text.assign(stream.GetBuffer(), stream.GetLen());
    return saved;
}

// Loads text into target (a fresh state) and checks that it holds the values of source.
void LoadAndCompare(Ostrel& source, Ostrel& target, const std::string& text, const char* what,
                    const std::string& script);

void CheckSame(Ostrel& a, Ostrel& b, const char* what, const std::string& script, const std::string& text) {
    lua_State* A = a.GetState();
    lua_State* B = b.GetState();
    SaveSupport::ValueComparer comparer(A, B);
    if (!comparer.Same(LUA_GLOBALSINDEX, LUA_GLOBALSINDEX, "_G")) {
        Fail((std::string(what) + ": " + comparer.Difference()).c_str(), script, text);
    }
}

void LoadAndCompare(Ostrel& source, Ostrel& target, const std::string& text, const char* what,
                    const std::string& script) {
    Quiet(target);
    target.SetInstructionBudget(50 * kInstructionBudget);
    if (!SaveSupport::Load(target, text)) {
        Fail((std::string(what) + ": the saved text does not load").c_str(), script, text);
    }
    CheckSame(source, target, what, script, text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The pool of the interpreter exists once the first state is made.
    Ostrel first("init");
    OstrelDetail::InterpreterPool().SetByteLimit(kMemoryLimit);
    // The writer's notes on refused states are expected here.
    DiagSetTraceHandler([](const char*) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kLargestInput) {
        return 0;
    }
    const std::string script(reinterpret_cast<const char*>(data), size);
    if (script.find(OstrelSave::MetaSaveOverride) != std::string::npos ||
        script.find('\0') != std::string::npos) {
        return 0;
    }

    Ostrel original("fuzz");
    Quiet(original);
    original.RegisterLibrary(Ostrel::STDLIB_STRING);
    original.RegisterLibrary(Ostrel::STDLIB_TABLE);
    original.RegisterLibrary(Ostrel::STDLIB_MATH);
    original.RunString("dofile = nil loadfile = nil require = nil", false);
    original.SetInstructionBudget(kInstructionBudget);
    original.RunString(script.c_str(), false);

    std::string first;
    if (!SaveTo(original, first)) {
        return 0;
    }
    Ostrel loaded("loaded");
    LoadAndCompare(original, loaded, first, "first load", script);
    std::string second;
    if (!SaveTo(loaded, second)) {
        Fail("the loaded state does not save", script, first);
    }
    Ostrel again("again");
    LoadAndCompare(loaded, again, second, "second load", script);
    std::string third;
    if (!SaveTo(again, third) || third != second) {
        Fail("saving the same values twice gives two texts", script, second + "\n--- third ---\n" + third);
    }
    return 0;
}
