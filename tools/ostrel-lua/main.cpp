/*
** ostrel-lua: the stand-alone interpreter, used the way Lua 5.0's `lua' is.
**
**   ostrel-lua [options] [script [args]]
**
** Before anything else the environment variable LUA_INIT runs: "@FILE"
** runs that file, any other text runs as a chunk named "=LUA_INIT". Then
** the options are handled in order: `-e STAT' runs a statement, `-l NAME'
** requires a package, `-i' asks for interactive mode after the script, `-v'
** shows the version, `--' ends the options and `-' runs standard input.
** The first argument that is not an option is the script. Before it runs,
** the global `arg' holds every argument of the command line: the script at
** index 0, its own arguments from 1 on, the program and the options at
** negative indices, and `n' counts the script's arguments. Without any
** argument the interpreter shows its version and prompts when standard
** input is a terminal, and otherwise runs standard input as a chunk.
**
** Errors are reported as Lua 5.0's `lua' reports them: on standard error,
** the program name as invoked, ": ", the message and, for run-time errors,
** the traceback of `_TRACEBACK'. At the prompt the program name is left out
** and the interpreter goes on with the next statement. Standard output is
** flushed before every message. The exit status is 1 when something failed
** (a chunk, LUA_INIT, a wrong option), 0 otherwise.
**
** The state gets the base (with coroutine), table, io (with os), string,
** math and debug libraries, a _PRINT that writes to standard output and an
** _ALERT that writes a line to standard error. `--help' (not in Lua 5.0)
** prints the usage on standard output.
**
** The state's memory comes from a memory pool named "Lua", through the
** interpreter's allocation hooks, as the memory of the library's
** configuration states does; the tool is linked with the library's static
** archive for the hook setter, which the shared library does not export.
**
** What it does not do: it loads no dynamic libraries, has no line editing
** and uses nothing else of the interpreter beyond lua.h, lauxlib.h and
** lualib.h.
*/
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "Lua/LuaHooks.h"
#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Lua/lualib.h"
#include "Platform/Memory.h"

#if defined(_WIN32)
#include <io.h>
#define OSTREL_STDIN_IS_TERMINAL() (_isatty(_fileno(stdin)) != 0)
#else
#include <unistd.h>
#define OSTREL_STDIN_IS_TERMINAL() (isatty(fileno(stdin)) != 0)
#endif

namespace {

const char* const kDefaultProgramName = "ostrel-lua";
const char* const kPrompt = "> ";
const char* const kContinuationPrompt = ">> ";
const char* const kCommandLineChunkName = "=<command line>";
const char* const kInitChunkName = "=LUA_INIT";
const char* const kInteractiveChunkName = "=stdin";
/* What a Lua 5.0 user would otherwise trip over, said once by -v and --help. */
const char* const kDifferences =
    "Differs from stock Lua 5.0 by design: numbers are read without sign, exponent "
    "or hex prefix (1e3 is malformed), and os.exit does not exist.";

/* The name messages start with; null at the prompt, where Lua 5.0 leaves it out. */
const char* g_programName = kDefaultProgramName;

/* The state a script is running in, for the interrupt handler. */
lua_State* volatile g_runningState = nullptr;

/* "NAME: message" on standard error, after whatever standard output holds. */
void WriteMessage(const char* programName, const char* text) {
    std::fflush(stdout);
    if (programName != nullptr)
        std::fprintf(stderr, "%s: ", programName);
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
}

/* Reports a failed status with the error value on top, which it pops. */
int Report(lua_State* L, int status) {
    if (status != 0) {
        const char* message = lua_tostring(L, -1);
        WriteMessage(g_programName, message != nullptr ? message : "(error with no message)");
        lua_pop(L, 1);
    }
    return status;
}

/*
** Interrupts: Ctrl-C while a chunk runs turns into a script error at the
** next hook event, so that the state stays usable.
*/

void StopOnInterrupt(lua_State* L, lua_Debug*) {
    lua_sethook(L, nullptr, 0, 0);
    luaL_error(L, "interrupted!");
}

extern "C" void HandleInterrupt(int signalNumber) {
    std::signal(signalNumber, SIG_DFL); /* a second Ctrl-C ends the process */
    lua_State* L = g_runningState;
    if (L != nullptr)
        lua_sethook(L, StopOnInterrupt, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
}

/* Calls the function below argumentCount arguments in protected mode with
   _TRACEBACK (when it is a function) as the error handler. */
int CallWithTraceback(lua_State* L, int argumentCount, int resultCount) {
    int base = lua_gettop(L) - argumentCount;
    lua_pushliteral(L, "_TRACEBACK");
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_insert(L, base);
    int handler = lua_isfunction(L, base) ? base : 0;
    g_runningState = L;
    std::signal(SIGINT, HandleInterrupt);
    int status = lua_pcall(L, argumentCount, resultCount, handler);
    std::signal(SIGINT, SIG_DFL);
    g_runningState = nullptr;
    lua_remove(L, base);
    return status;
}

/* Runs a loaded chunk, or reports why it did not load. */
int RunLoaded(lua_State* L, int loadStatus) {
    int status = loadStatus;
    if (status == 0)
        status = CallWithTraceback(L, 0, 0);
    return Report(L, status);
}

int RunFile(lua_State* L, const char* fileName) {
    return RunLoaded(L, luaL_loadfile(L, fileName));
}

int RunString(lua_State* L, const char* text, const char* chunkName) {
    return RunLoaded(L, luaL_loadbuffer(L, text, std::strlen(text), chunkName));
}

/* -l NAME: through the global require, or as a file when there is none. */
int RequirePackage(lua_State* L, const char* name) {
    lua_pushliteral(L, "require");
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return RunFile(L, name);
    }
    lua_pushstring(L, name);
    return Report(L, CallWithTraceback(L, 1, 0));
}

int RunInit(lua_State* L) {
    const char* init = std::getenv("LUA_INIT");
    if (init == nullptr)
        return 0;
    if (init[0] == '@')
        return RunFile(L, init + 1);
    return RunString(L, init, kInitChunkName);
}

/*
** The state's output functions
*/

int WriteToStandardOutput(lua_State* L) {
    size_t length = 0;
    const char* text = luaL_checklstring(L, 1, &length);
    std::fwrite(text, 1, length, stdout);
    return 0;
}

int WriteAlertLine(lua_State* L) {
    const char* text = lua_tostring(L, 1);
    std::fflush(stdout);
    if (text != nullptr) {
        std::fwrite(text, 1, lua_strlen(L, 1), stderr);
        std::fputc('\n', stderr);
    } else {
        std::fprintf(stderr, "(error object is a %s value)\n", lua_typename(L, lua_type(L, 1)));
    }
    std::fflush(stderr);
    return 0;
}

void OpenLibraries(lua_State* L) {
    const lua_CFunction openers[] = {luaopen_base,   luaopen_table, luaopen_io,
                                     luaopen_string, luaopen_math,  luaopen_debug};
    for (lua_CFunction opener : openers) {
        opener(L);
        lua_settop(L, 0); /* drop whatever the opener leaves */
    }
    lua_register(L, "_PRINT", WriteToStandardOutput);
    lua_register(L, "_ALERT", WriteAlertLine);
    /* Opening the libraries leaves the collection threshold wherever their
       last allocation put it; a collection now sets it to twice what they
       use, so that the first collection of a script does not come at an
       arbitrary early moment. */
    lua_setgcthreshold(L, 0);
}

/*
** Interactive mode
*/

const char* PromptText(lua_State* L, bool firstLine) {
    lua_pushstring(L, firstLine ? "_PROMPT" : "_PROMPT2");
    lua_rawget(L, LUA_GLOBALSINDEX);
    const char* custom = lua_tostring(L, -1);
    /* a prompt set by the script is copied out before the value is popped */
    static std::string prompt;
    prompt = custom != nullptr ? custom : (firstLine ? kPrompt : kContinuationPrompt);
    lua_pop(L, 1);
    return prompt.c_str();
}

bool ReadLine(lua_State* L, bool firstLine, std::string& line) {
    std::fputs(PromptText(L, firstLine), stdout);
    std::fflush(stdout);
    if (!std::getline(std::cin, line))
        return false;
    line += '\n';
    return true;
}

/* A syntax error at the end of the text means that more lines may complete
   the statement. */
bool IsIncomplete(lua_State* L, int status) {
    if (status != LUA_ERRSYNTAX)
        return false;
    const char* message = lua_tostring(L, -1);
    return message != nullptr && std::strstr(message, "near `<eof>'") != nullptr;
}

/* Reads one statement, over several lines when needed, and compiles it.
   Returns -1 at the end of input, otherwise the load status with the chunk
   or the message on top. */
int ReadStatement(lua_State* L) {
    std::string text;
    if (!ReadLine(L, true, text))
        return -1;
    if (text[0] == '=')
        text = "return " + text.substr(1); /* "=expr" shows a value */
    for (;;) {
        int status = luaL_loadbuffer(L, text.data(), text.size(), kInteractiveChunkName);
        if (!IsIncomplete(L, status))
            return status;
        lua_pop(L, 1);
        std::string more;
        if (!ReadLine(L, false, more))
            return -1;
        text += more;
    }
}

void PrintResults(lua_State* L) {
    int resultCount = lua_gettop(L);
    if (resultCount == 0)
        return;
    lua_pushliteral(L, "print");
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_insert(L, 1);
    if (lua_pcall(L, resultCount, 0, 0) != 0) {
        WriteMessage(g_programName, lua_pushfstring(L, "error calling `print' (%s)", lua_tostring(L, -1)));
    }
}

void RunInteractively(lua_State* L) {
    const char* programName = g_programName;
    g_programName = nullptr;
    for (;;) {
        lua_settop(L, 0);
        int status = ReadStatement(L);
        if (status == -1)
            break;
        if (status == 0)
            status = CallWithTraceback(L, 0, LUA_MULTRET);
        if (Report(L, status) == 0)
            PrintResults(L);
    }
    lua_settop(L, 0);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    g_programName = programName;
}

/*
** Command line
*/

void PrintVersion() {
    WriteMessage(nullptr, LUA_VERSION "  " LUA_COPYRIGHT);
    WriteMessage(nullptr, kDifferences);
}

void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: %s [options] [script [args]].\n"
                 "Available options are:\n"
                 "  -        execute stdin as a file\n"
                 "  -e stat  execute string `stat'\n"
                 "  -i       enter interactive mode after executing `script'\n"
                 "  -l name  load and run library `name'\n"
                 "  -v       show version information\n"
                 "  --       stop handling options\n",
                 g_programName != nullptr ? g_programName : kDefaultProgramName);
    std::fflush(out);
}

/* The global arg: every command-line argument, numbered so that the
   script sits at 0; n counts the script's own arguments. */
void SetArgumentTable(lua_State* L, char** argv, int scriptIndex) {
    lua_newtable(L);
    int index = 0;
    for (; argv[index] != nullptr; ++index) {
        lua_pushnumber(L, index - scriptIndex);
        lua_pushstring(L, argv[index]);
        lua_rawset(L, -3);
    }
    lua_pushliteral(L, "n");
    lua_pushnumber(L, index - scriptIndex - 1);
    lua_rawset(L, -3);
    lua_setglobal(L, "arg");
}

/* Handles the options and the script; non-zero as soon as something fails. */
int HandleArguments(lua_State* L, char** argv, bool& interactive) {
    if (argv[0] == nullptr || argv[1] == nullptr) {
        if (!OSTREL_STDIN_IS_TERMINAL())
            return RunFile(L, nullptr);
        PrintVersion();
        RunInteractively(L);
        return 0;
    }
    int i = 1;
    for (; argv[i] != nullptr && argv[i][0] == '-'; ++i) {
        const char* option = argv[i];
        switch (option[1]) {
        case '\0':
            if (RunFile(L, nullptr) != 0)
                return 1;
            break;
        case '-':
            if (option[2] != '\0') {
                PrintUsage(stderr);
                return 1;
            }
            ++i;
            goto options_done;
        case 'i':
            interactive = true;
            break;
        case 'v':
            PrintVersion();
            break;
        case 'e':
        case 'l': {
            const char* value = option + 2;
            if (*value == '\0')
                value = argv[++i];
            if (value == nullptr) {
                PrintUsage(stderr);
                return 1;
            }
            int status =
                option[1] == 'e' ? RunString(L, value, kCommandLineChunkName) : RequirePackage(L, value);
            if (status != 0)
                return 1;
            break;
        }
        default:
            PrintUsage(stderr);
            return 1;
        }
    }
options_done:
    if (argv[i] != nullptr) {
        SetArgumentTable(L, argv, i);
        return RunFile(L, argv[i]);
    }
    return 0;
}

struct Invocation {
    char** argv;
    int status;
};

int RunInvocation(lua_State* L) {
    Invocation* invocation = static_cast<Invocation*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    OpenLibraries(L);
    bool interactive = false;
    invocation->status = RunInit(L);
    if (invocation->status == 0)
        invocation->status = HandleArguments(L, invocation->argv, interactive);
    if (invocation->status == 0 && interactive)
        RunInteractively(L);
    return 0;
}

} // namespace

namespace {

MemoryPool g_pool("Lua", POOL_KIND_GENERAL, 0);

void* PoolReallocHook(void* block, size_t size) {
    return PoolRealloc(g_pool, block, static_cast<unsigned>(size));
}
void PoolFreeHook(void* block) {
    PoolFree(g_pool, block);
}

} // namespace

int main(int argc, char** argv) {
    if (argv[0] != nullptr && argv[0][0] != '\0')
        g_programName = argv[0];
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        PrintUsage(stdout);
        std::printf("%s\n", kDifferences);
        return EXIT_SUCCESS;
    }
    lua_setallochooks(PoolReallocHook, PoolFreeHook);
    lua_State* L = lua_open();
    if (L == nullptr) {
        WriteMessage(g_programName, "cannot create state: not enough memory");
        return EXIT_FAILURE;
    }
    Invocation invocation{argv, 0};
    int status = lua_cpcall(L, RunInvocation, &invocation);
    Report(L, status);
    lua_close(L);
    std::fflush(stdout);
    return (status == 0 && invocation.status == 0) ? EXIT_SUCCESS : EXIT_FAILURE;
}
