// OstrelModule.h: the library's process-wide objects, in their start-up order.
//
// At load the module creates, in this order, the memory service's module hooks,
// the binding context stack and the debugger library (whose announcement brings
// the library registry into being). The first configuration state creates the
// five standard-library objects (CreateBuiltInLibraries). Everything is destroyed
// at unload in the reverse order. Internal to the library: hosts use the public
// headers.
#ifndef OSTREL_OSTRELMODULE_H
#define OSTREL_OSTRELMODULE_H

#include <vector>

#include "Lua/lua.h"

namespace OstrelModule {

// the states served by dispatched binding calls on this thread, innermost last
std::vector<lua_State*>& ContextStack();

// creates the library objects io, string, table, math and debug, once per process
void CreateBuiltInLibraries();

}  // namespace OstrelModule

#endif
