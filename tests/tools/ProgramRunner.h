// ProgramRunner.h: runs a program of ours as a user would and collects what it did.
//
// RunProgram starts it with arguments, an environment, a working folder and text on
// standard input, and returns its exit status and both outputs (read concurrently, so
// a program that writes much to both never blocks). RunUnderTerminal starts it on a
// pseudo-terminal instead, as when a user types at it: standard input, output and
// error are the terminal, which does not echo the typed input. A scratch folder that removes itself is here too.
//
// What it does not do: interpret the output; the tests do.
#ifndef OSTREL_TESTS_PROGRAMRUNNER_H
#define OSTREL_TESTS_PROGRAMRUNNER_H

#include <map>
#include <string>
#include <vector>

namespace ToolTest {

struct ProgramResult {
    int status = -1; // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

struct ProgramRun {
    std::vector<std::string> arguments; // the program first
    std::string input;
    std::string folder;                        // empty: the test's own
    std::map<std::string, std::string> setEnv; // added to (or replacing in) the environment
    std::vector<std::string> unsetEnv;         // removed from it
    double timeoutSeconds = 30;                // the program is killed after that
    double interruptAfterSeconds = 0;          // when above 0, one SIGINT (Ctrl-C) after that
};

ProgramResult RunProgram(const ProgramRun& run);
// The front end of the build with arguments, in folder (the source tree by default).
ProgramResult RunOstrel(const std::vector<std::string>& arguments,
                        const std::string& folder = OSTREL_SOURCE_DIR);
// Output and error arrive together as out (a terminal has one stream); err is empty.
ProgramResult RunUnderTerminal(const ProgramRun& run);

// A folder under the system's temporary folder, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& Path() const { return m_path; }
    // Writes a file below the folder (making the folders on the way); returns its path.
    std::string Write(const std::string& relativePath, const std::string& contents) const;

private:
    std::string m_path;
};

} // namespace ToolTest

#endif
