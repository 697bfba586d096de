// LuaLibMan.cpp: the library registry, the library base class and the global
// configuration.
//
// The registry is a list of entries, newest first; each entry counts, per
// configuration, the outstanding RegisterLibrary requests. It comes into being
// at its first use (the debugger library's announcement at module load) and is
// destroyed after every library object, since it is a function-local static
// completed before any of them. One lock, recursive because libraries may register
// libraries and store handles from inside Register, guards the registry and the
// handle sets of every library: states on different threads register, deregister
// and close at once.
#include "Ostrel/LuaLibMan.h"

#include <cstring>
#include <mutex>
#include <string>

#include "Ostrel/Ostrel.h"
#include "Ostrel/OstrelInternal.h"

const char* const LUALIB_DEBUGGER = "LuaDebuggerLib";

namespace {

struct LibraryUse {
    Ostrel* configuration;
    int count;
};

struct LibraryEntry {
    char name[LuaLibMan::kMaxNameLength + 1];
    LuaLibrary* library;
    std::list<LibraryUse> uses; // newest first
};

struct RegistryData {
    std::recursive_mutex lock;
    std::list<LibraryEntry> entries; // newest first
};

RegistryData& Data() {
    static RegistryData data;
    return data;
}

std::list<LibraryEntry>& Registry() { return Data().entries; }

// Held for every operation on the registry or on a library's handle sets.
class RegistryLock {
public:
    RegistryLock() : m_guard(Data().lock) {}

private:
    std::lock_guard<std::recursive_mutex> m_guard;
};

bool SameNameIgnoringCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
        if (x == 0) return true;
    }
}

LibraryEntry* FindEntry(const char* name) {
    if (!name) return nullptr;
    for (LibraryEntry& entry : Registry())
        if (SameNameIgnoringCase(entry.name, name)) return &entry;
    return nullptr;
}

std::list<LibraryUse>::iterator FindUse(LibraryEntry& entry, Ostrel* configuration) {
    for (auto use = entry.uses.begin(); use != entry.uses.end(); ++use)
        if (use->configuration == configuration) return use;
    return entry.uses.end();
}

}  // namespace

// ---------------------------------------------------------------- registry

void LuaLibMan::AddLibrary(const char* name, LuaLibrary* library) {
    if (!library || !name || !*name) return;
    RegistryLock lock;
    // a longer name could never be found again: refuse it
    if (std::strlen(name) > kMaxNameLength) return;
    if (FindEntry(name)) return;
    for (const LibraryEntry& entry : Registry())
        if (entry.library == library) return;
    LibraryEntry entry;
    std::strcpy(entry.name, name);
    entry.library = library;
    Registry().push_front(std::move(entry));
}

void LuaLibMan::RemLibrary(const char* name, LuaLibrary* /*library: found by name alone*/) {
    RegistryLock lock;
    auto& entries = Registry();
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        if (!name || !SameNameIgnoringCase(entry->name, name)) continue;
        if (entry->uses.empty()) entries.erase(entry);
        return;
    }
}

bool LuaLibMan::RegisterLib(Ostrel& configuration, const char* name) {
    RegistryLock lock;
    LibraryEntry* entry = FindEntry(name);
    if (!entry) return false;
    auto use = FindUse(*entry, &configuration);
    if (use != entry->uses.end()) {
        ++use->count;
        return true;
    }
    entry->uses.push_front(LibraryUse{&configuration, 1});
    // Register may run out of memory inside the interpreter: then the library is not
    // registered (a later request tries again) and the alert callback has the message.
    LuaLibrary* library = entry->library;
    if (!OstrelDetail::HostCall(configuration.GetState(), nullptr,
                                [library, &configuration](lua_State*) { library->Register(configuration); })) {
        use = FindUse(*entry, &configuration);
        if (use != entry->uses.end()) entry->uses.erase(use);
        return false;
    }
    return true;
}

bool LuaLibMan::DeRegisterLib(Ostrel& configuration, const char* name) {
    RegistryLock lock;
    LibraryEntry* entry = FindEntry(name);
    if (!entry) return false;
    auto use = FindUse(*entry, &configuration);
    if (use == entry->uses.end()) return false;
    if (--use->count != 0) return true;
    entry->library->DeRegister(configuration);
    // DeRegister may have changed the list of uses: look the use up again
    use = FindUse(*entry, &configuration);
    if (use != entry->uses.end()) entry->uses.erase(use);
    return true;
}

bool LuaLibMan::DeRegisterLibAll(Ostrel& configuration) {
    RegistryLock lock;
    for (LibraryEntry& entry : Registry()) {
        auto use = FindUse(entry, &configuration);
        if (use == entry.uses.end()) continue;
        entry.library->DeRegister(configuration);
        use = FindUse(entry, &configuration);
        if (use != entry.uses.end()) entry.uses.erase(use);
    }
    return true;
}

// ---------------------------------------------------------------- LuaLibrary

LuaLibrary::LuaLibrary() = default;
LuaLibrary::~LuaLibrary() = default; // the handles release themselves with the sets

void LuaLibrary::StoreLuaBindingObj(Ostrel& configuration, const LuaBinding::Obj& handle) {
    RegistryLock lock;
    for (BindingObjSet& set : m_bindingSets) {
        if (set.configuration == &configuration) {
            set.handles.push_back(handle);
            return;
        }
    }
    m_bindingSets.push_front(BindingObjSet{&configuration, {}});
    m_bindingSets.front().handles.push_back(handle);
}

void LuaLibrary::ClearLuaBindingObj(Ostrel& configuration) {
    RegistryLock lock;
    for (auto set = m_bindingSets.begin(); set != m_bindingSets.end(); ++set) {
        if (set->configuration != &configuration) continue;
        std::vector<LuaBinding::Obj> handles = std::move(set->handles);
        m_bindingSets.erase(set);
        for (LuaBinding::Obj& handle : handles) handle.Reset(); // in the order stored
        return;
    }
}

// ---------------------------------------------------------------- Ostrel members

bool Ostrel::RegisterLibrary(const char* name) {
    if (GetTrust() == UNTRUSTED && !OstrelDetail::UntrustedMayRegister(name)) {
        return false;
    }
    return LuaLibMan::RegisterLib(*this, name);
}
bool Ostrel::DeRegisterLibrary(const char* name) { return LuaLibMan::DeRegisterLib(*this, name); }

// ---------------------------------------------------------------- GlobalLua

Ostrel* GlobalLua::s_luaState = nullptr;

void GlobalLua::Initialize() {
    s_luaState = new Ostrel("Global"); // owned by GlobalLua until Shutdown
    s_luaState->RegisterLibrary(Ostrel::STDLIB_MATH);
    s_luaState->RegisterLibrary(Ostrel::STDLIB_STRING);
    s_luaState->RegisterLibrary(Ostrel::STDLIB_TABLE);
}

void GlobalLua::Shutdown() {
    delete s_luaState;
    s_luaState = nullptr;
}
