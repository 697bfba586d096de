// LuaLibMan.h: named libraries that configurations switch on and off.
//
// Library objects live for the whole process and announce themselves to the
// process-wide registry (LuaLibMan::AddLibrary) under a name. A configuration
// asks for a library by name (Ostrel::RegisterLibrary); the registry counts the
// requests per configuration, calls Register on the first and DeRegister when
// the last is withdrawn or the configuration is destroyed. Names compare without
// regard to ASCII case; the newest announcement is found first.
//
// Also here: the library base class LuaLibrary, which keeps binding handles per
// configuration, the debugger library's name, and GlobalLua, the process-wide
// configuration "Global". The registry and the libraries' handle sets are guarded by
// one process-wide lock, so configurations on different threads may register and
// deregister at once; GlobalLua is not guarded.
#ifndef OSTREL_LUALIBMAN_H
#define OSTREL_LUALIBMAN_H

#include <list>
#include <vector>

#include "Ostrel/LuaBinding.h"
#include "Ostrel/OstrelApi.h"

class Ostrel;

// the name of the debugger library
OSTREL_API extern const char* const LUALIB_DEBUGGER;

class OSTREL_API LuaLibrary {
public:
    LuaLibrary();
    // releases every stored binding handle
    virtual ~LuaLibrary();

    // installs the library into the configuration
    virtual bool Register(Ostrel& configuration) = 0;
    // removes it again
    virtual bool DeRegister(Ostrel& configuration) = 0;

    // keeps a copy of handle for configuration (one more reference to its callable)
    void StoreLuaBindingObj(Ostrel& configuration, const LuaBinding::Obj& handle);
    // releases, in the order stored, every handle kept for configuration
    void ClearLuaBindingObj(Ostrel& configuration);

private:
    LuaLibrary(const LuaLibrary&) = delete;
    LuaLibrary& operator=(const LuaLibrary&) = delete;

    struct BindingObjSet {
        Ostrel* configuration;
        std::vector<LuaBinding::Obj> handles;
    };
    std::list<BindingObjSet> m_bindingSets; // newest first
};

class OSTREL_API LuaLibMan {
public:
    // the longest name an entry holds; longer names are refused
    static const unsigned kMaxNameLength = 23;

    static void AddLibrary(const char* name, LuaLibrary* library);
    static void RemLibrary(const char* name, LuaLibrary* library);

private:
    friend class Ostrel;

    static bool RegisterLib(Ostrel& configuration, const char* name);
    static bool DeRegisterLib(Ostrel& configuration, const char* name);
    static bool DeRegisterLibAll(Ostrel& configuration);
};

// The process-wide configuration named "Global", with math, string and table.
class OSTREL_API GlobalLua {
public:
    static Ostrel* s_luaState;

    static void Initialize();
    static void Shutdown();
    static Ostrel* GetState() { return s_luaState; }

    GlobalLua& operator=(const GlobalLua&) { return *this; }
};

#endif
