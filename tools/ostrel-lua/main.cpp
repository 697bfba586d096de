/*
** ostrel-lua: the stand-alone interpreter.
**
**   ostrel-lua [options] [script [args]]
**
** Options are handled in order: `-e STAT' runs a statement, `-l NAME'
** requires a package, `-i' asks for interactive mode after the script, `-v'
** shows the version, `--' ends the options and `-' runs standard input.
** The first argument that is not an option is the script; it sees the
** global `arg' with itself at index 0, its arguments from 1 on and the
** interpreter's own arguments at negative indices. A script given alone,
** without options or arguments ("ostrel-lua SCRIPT", the form the
** conformance cases run in), gets no `arg': its globals are exactly those
** of the opened libraries plus _PRINT and _ALERT. Without any argument the
** interpreter prompts when standard input is a terminal and otherwise runs
** standard input as a chunk.
**
** The state gets the base (with coroutine), table, io (with os), string,
** math and debug libraries, a _PRINT that writes to standard output and an
** _ALERT that writes a line to standard error. A failing chunk has its
** message, without traceback, written to standard error and makes the exit
** status 1.
**
** What it does not do: it reads no LUA_INIT, loads no dynamic libraries and
** uses nothing of the interpreter beyond lua.h, lauxlib.h and lualib.h.
*/
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Lua/lualib.h"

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
const char* const kInteractiveChunkName = "=stdin";

const char* g_programName = kDefaultProgramName;

/* The state a script is running in, for the interrupt handler. */
lua_State* volatile g_runningState = nullptr;

void WriteMessage(const char* text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
}

/* The text of the error value on top, which it pops. */
void ReportErrorOnTop(lua_State* L) {
    const char* message = lua_tostring(L, -1);
    WriteMessage(message != nullptr ? message : "(error with no message)");
    lua_pop(L, 1);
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
    if (L != nullptr) lua_sethook(L, StopOnInterrupt, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
}

/* Calls the function below argumentCount arguments in protected mode, with
   the error handler at handlerIndex (0 for none). */
int CallProtected(lua_State* L, int argumentCount, int resultCount, int handlerIndex) {
    g_runningState = L;
    std::signal(SIGINT, HandleInterrupt);
    int status = lua_pcall(L, argumentCount, resultCount, handlerIndex);
    std::signal(SIGINT, SIG_DFL);
    g_runningState = nullptr;
    return status;
}

/* Runs a loaded chunk (or reports the load error) and says whether all went
   well. */
bool RunLoaded(lua_State* L, int loadStatus) {
    int status = loadStatus;
    if (status == 0) status = CallProtected(L, 0, 0, 0);
    if (status != 0) ReportErrorOnTop(L);
    return status == 0;
}

bool RunFile(lua_State* L, const char* fileName) { return RunLoaded(L, luaL_loadfile(L, fileName)); }

bool RunString(lua_State* L, const char* text, const char* chunkName) {
    return RunLoaded(L, luaL_loadbuffer(L, text, std::strlen(text), chunkName));
}

/* -l NAME: through the global require, or as a file when there is none. */
bool RequirePackage(lua_State* L, const char* name) {
    lua_pushliteral(L, "require");
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return RunFile(L, name);
    }
    lua_pushstring(L, name);
    int status = CallProtected(L, 1, 0, 0);
    if (status != 0) ReportErrorOnTop(L);
    return status == 0;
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
    const lua_CFunction openers[] = {luaopen_base, luaopen_table, luaopen_io,
                                     luaopen_string, luaopen_math, luaopen_debug};
    for (lua_CFunction opener : openers) {
        opener(L);
        lua_settop(L, 0); /* drop whatever the opener leaves */
    }
    lua_register(L, "_PRINT", WriteToStandardOutput);
    lua_register(L, "_ALERT", WriteAlertLine);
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
    if (!std::getline(std::cin, line)) return false;
    line += '\n';
    return true;
}

/* A syntax error at the end of the text means that more lines may complete
   the statement. */
bool IsIncomplete(lua_State* L, int status) {
    if (status != LUA_ERRSYNTAX) return false;
    const char* message = lua_tostring(L, -1);
    return message != nullptr && std::strstr(message, "near `<eof>'") != nullptr;
}

/* Reads one statement, over several lines when needed, and compiles it.
   Returns -1 at the end of input, otherwise the load status with the chunk
   or the message on top. */
int ReadStatement(lua_State* L) {
    std::string text;
    if (!ReadLine(L, true, text)) return -1;
    if (text[0] == '=') text = "return " + text.substr(1); /* "=expr" shows a value */
    for (;;) {
        int status = luaL_loadbuffer(L, text.data(), text.size(), kInteractiveChunkName);
        if (!IsIncomplete(L, status)) return status;
        lua_pop(L, 1);
        std::string more;
        if (!ReadLine(L, false, more)) return -1;
        text += more;
    }
}

/* The traceback function of the debug library, when it is there. */
int PushTracebackHandler(lua_State* L) {
    lua_pushliteral(L, "_TRACEBACK");
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (lua_isfunction(L, -1)) return lua_gettop(L);
    lua_pop(L, 1);
    return 0;
}

void PrintResults(lua_State* L) {
    int resultCount = lua_gettop(L);
    if (resultCount == 0) return;
    lua_pushliteral(L, "print");
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_insert(L, 1);
    if (lua_pcall(L, resultCount, 0, 0) != 0) {
        WriteMessage(lua_pushfstring(L, "error calling `print' (%s)", lua_tostring(L, -1)));
        lua_settop(L, 0);
    }
}

void RunInteractively(lua_State* L) {
    for (;;) {
        lua_settop(L, 0);
        int handler = PushTracebackHandler(L);
        int status = ReadStatement(L);
        if (status == -1) break;
        if (status == 0) status = CallProtected(L, 0, LUA_MULTRET, handler);
        if (status != 0) {
            ReportErrorOnTop(L);
            continue;
        }
        if (handler != 0) lua_remove(L, handler);
        PrintResults(L);
    }
    lua_settop(L, 0);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

/*
** Command line
*/

void PrintVersion() { WriteMessage(LUA_VERSION "  " LUA_COPYRIGHT); }

void PrintUsage() {
    std::fprintf(stderr,
                 "usage: %s [options] [script [args]].\n"
                 "Available options are:\n"
                 "  -        execute stdin as a file\n"
                 "  -e stat  execute string `stat'\n"
                 "  -i       enter interactive mode after executing `script'\n"
                 "  -l name  load and run library `name'\n"
                 "  -v       show version information\n"
                 "  --       stop handling options\n",
                 g_programName);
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

struct Invocation {
    char** argv;
    bool succeeded;
};

/* Handles the options and the script; false as soon as something fails. */
bool HandleArguments(lua_State* L, char** argv, bool& interactive) {
    if (argv[0] == nullptr || argv[1] == nullptr) {
        if (OSTREL_STDIN_IS_TERMINAL()) {
            PrintVersion();
            RunInteractively(L);
            return true;
        }
        return RunFile(L, nullptr);
    }
    int i = 1;
    for (; argv[i] != nullptr && argv[i][0] == '-'; ++i) {
        const char* option = argv[i];
        switch (option[1]) {
            case '\0':
                if (!RunFile(L, nullptr)) return false;
                break;
            case '-':
                if (option[2] != '\0') {
                    PrintUsage();
                    return false;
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
                if (*value == '\0') value = argv[++i];
                if (value == nullptr) {
                    PrintUsage();
                    return false;
                }
                bool ok = option[1] == 'e' ? RunString(L, value, kCommandLineChunkName) : RequirePackage(L, value);
                if (!ok) return false;
                break;
            }
            default:
                PrintUsage();
                return false;
        }
    }
options_done:
    if (argv[i] != nullptr) {
        /* the plain form "ostrel-lua SCRIPT" is the conformance runner, whose
           scripts start with exactly the globals the libraries define */
        bool plainRunner = i == 1 && argv[i + 1] == nullptr;
        if (!plainRunner) SetArgumentTable(L, argv, i);
        return RunFile(L, argv[i]);
    }
    return true;
}

int RunInvocation(lua_State* L) {
    Invocation* invocation = static_cast<Invocation*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    OpenLibraries(L);
    bool interactive = false;
    invocation->succeeded = HandleArguments(L, invocation->argv, interactive);
    if (invocation->succeeded && interactive) RunInteractively(L);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    if (argv[0] != nullptr && argv[0][0] != '\0') g_programName = argv[0];
    lua_State* L = lua_open();
    if (L == nullptr) {
        std::fprintf(stderr, "%s: cannot create state: not enough memory\n", g_programName);
        return EXIT_FAILURE;
    }
    Invocation invocation{argv, false};
    int status = lua_cpcall(L, RunInvocation, &invocation);
    if (status != 0) ReportErrorOnTop(L);
    lua_close(L);
    std::fflush(stdout);
    return (status == 0 && invocation.succeeded) ? EXIT_SUCCESS : EXIT_FAILURE;
}
