// ProgramRunner.cpp: starting programs with pipes or on a pseudo-terminal (see
// ProgramRunner.h). POSIX only, as the tests that use it.
#include "ProgramRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

// Starts a child process with prepared arguments and environment, feeds it input while collecting
// its output, and turns the way it ended into one number. RunProgram connects the child through
// three pipes, RunUnderTerminal through a pseudo-terminal; both build an ExecImage before forking,
// then call Pump and after it WaitForExit. That order matters: a child with a full output pipe
// cannot exit until Pump has read from it. Pump closes the output descriptors it is given, while
// the input descriptor is closed by Pump or by the caller, depending on a flag.
extern char** environ;

namespace ToolTest {

namespace {

// Everything execve needs, built before fork so that the child only calls what is
// safe between fork and exec.
struct ExecImage {
    std::vector<std::string> argumentText;
    std::vector<std::string> environmentText;
    // These point into the strings above, so the text vectors must not change once the pointers
    // are taken, and a copied ExecImage would still point into the original.
    std::vector<char*> arguments;
    std::vector<char*> environment;

    explicit ExecImage(const ProgramRun& run) : argumentText(run.arguments) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            // Names in setEnv are dropped here and appended below, so each occurs once with the
            // new value; a name in both setEnv and unsetEnv ends up set.
            bool removed = run.setEnv.count(name) != 0;
            for (const std::string& unset : run.unsetEnv) {
                removed = removed || unset == name;
            }
            if (!removed) {
                environmentText.push_back(text);
            }
        }
        for (const auto& entry : run.setEnv) {
            environmentText.push_back(entry.first + "=" + entry.second);
        }
        // Pointers are taken only after the texts are complete, since a growing vector moves its
        // strings.
        for (std::string& text : argumentText) {
            arguments.push_back(&text[0]);
        }
        // execve finds the end of both lists by a null pointer.
        arguments.push_back(nullptr);
        for (std::string& text : environmentText) {
            environment.push_back(&text[0]);
        }
        environment.push_back(nullptr);
    }
};

[[noreturn]] void ExecInChild(const ExecImage& image, const std::string& folder) {
    // The folder changes first, so a relative program path would be looked up from the new folder.
    // The codes 126 and 127 follow the shell's habit for a command that could not be started.
    if (!folder.empty() && chdir(folder.c_str()) != 0) {
        _exit(126);
    }
    // execve does not search PATH, so the first argument must be a path to the program. It returns
    // only on failure.
    execve(image.arguments[0], image.arguments.data(), image.environment.data());
    // _exit skips the exit handlers and stream buffers copied from the test process, which would
    // otherwise run or be written twice.
    _exit(127);
}

int WaitForExit(pid_t child) {
    int status = 0;
    // A signal that arrives during the wait is no result, so the wait starts again.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A program killed at the deadline by SIGKILL, signal 9, gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

void SetNonBlocking(int descriptor) {
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

// Moves bytes until the program has closed its outputs (or the deadline passes, when
// it is killed): input goes to `in' (closed once written, -1 when there is none to
// write), outputs come from `outs' into `texts'.
void Pump(pid_t child, int in, const std::string& input, std::vector<int> outs,
          std::vector<std::string*> texts, const ProgramRun& run, bool closeInputWhenDone) {
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::duration<double>(run.timeoutSeconds);
    const auto interruptAt = started + std::chrono::duration<double>(run.interruptAfterSeconds);
    // Starting as true when no interrupt is wanted lets one flag mean both "not asked for" and
    // "already sent".
    bool interrupted = run.interruptAfterSeconds <= 0;
    size_t written = 0;
    if (in >= 0) {
        // A blocking write larger than the free space would stop here while the child waits for
        // its output to be read, and neither would go on.
        SetNonBlocking(in);
    }
    for (;;) {
        // The list is built anew each round because descriptors drop out as they close or as the
        // input runs out.
        std::vector<pollfd> waits;
        for (int out : outs) {
            if (out >= 0)
                waits.push_back(pollfd{out, POLLIN, 0});
        }
        // The end of all outputs ends the loop, even with input left that the program never read.
        if (waits.empty()) {
            break;
        }
        const bool writing = in >= 0 && written < input.size();
        if (writing)
            waits.push_back(pollfd{in, POLLOUT, 0});
        const auto now = std::chrono::steady_clock::now();
        if (!interrupted && now >= interruptAt) {
            kill(child, SIGINT);
            interrupted = true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (left.count() <= 0) {
            kill(child, SIGKILL);
            break;
        }
        if (!interrupted) {
            // The cast cuts off fractions: with 299.6 ms to go it gives 299, and the added
            // millisecond makes poll wake after the moment instead of spinning just before it.
            left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(interruptAt - now) +
                                      std::chrono::milliseconds(1));
        }
        if (poll(waits.data(), waits.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (const pollfd& wait : waits) {
            if (wait.revents == 0)
                continue;
            if (wait.fd == in) {
                const ssize_t count = write(in, input.data() + written, input.size() - written);
                if (count > 0)
                    written += static_cast<size_t>(count);
                // An error such as EPIPE means that nobody reads any more, so the rest of the
                // input counts as written; EAGAIN only means to try in the next round.
                if (count < 0 && errno != EAGAIN)
                    written = input.size();
                if (written == input.size() && closeInputWhenDone) {
                    close(in);
                    in = -1;
                }
                continue;
            }
            for (size_t i = 0; i < outs.size(); ++i) {
                if (outs[i] != wait.fd)
                    continue;
                char buffer[4096];
                // One read per round is enough, because poll reports the descriptor again while
                // bytes remain.
                const ssize_t count = read(outs[i], buffer, sizeof buffer);
                if (count > 0) {
                    texts[i]->append(buffer, static_cast<size_t>(count));
                } else if (count == 0 || errno != EAGAIN) { // a pty reports EIO once the child is gone
                    close(outs[i]);
                    outs[i] = -1;
                }
            }
        }
    }
    for (int out : outs) {
        if (out >= 0)
            close(out);
    }
    if (in >= 0 && closeInputWhenDone)
        close(in);
}

} // namespace

ProgramResult RunProgram(const ProgramRun& run) {
    ExecImage image(run);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must also give up its copy of in[1], or it would hold its own standard input
        // open and never see the end of it.
        for (int descriptor : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(descriptor);
        ExecInChild(image, run.folder);
    }
    // If the test kept the write ends of the outputs, reading them would never reach an end and
    // Pump would run into the deadline.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN); // a program that stops reading must not end the test
    ProgramResult result;
    // Pump closes the input only after a write, so with nothing to write it is closed here; a
    // program that reads standard input then sees its end at once.
    if (run.input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    Pump(child, in[1], run.input, {out[0], err[0]}, {&result.out, &result.err}, run, true);
    result.status = WaitForExit(child);
    return result;
}

ProgramResult RunOstrel(const std::vector<std::string>& arguments, const std::string& folder) {
    ProgramRun run;
    run.arguments = {OSTREL_TOOL_PROGRAM};
    run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
    run.folder = folder;
    return RunProgram(run);
}

ProgramResult RunUnderTerminal(const ProgramRun& run) {
    ExecImage image(run);
    // The terminal keeps its usual line discipline but echoes nothing: an echo of the
    // typed lines would interleave with the program's own output in whatever order the
    // two processes happen to run.
    struct termios settings;
    int probeMaster = -1;
    int probeSlave = -1;
    if (openpty(&probeMaster, &probeSlave, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    const bool known = tcgetattr(probeSlave, &settings) == 0;
    close(probeSlave);
    close(probeMaster);
    if (!known) {
        throw std::runtime_error("tcgetattr failed");
    }
    // Line mode stays on, which is what turns the Ctrl-D below into an end of file.
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, &settings, nullptr);
    if (child < 0) {
        throw std::runtime_error("forkpty failed");
    }
    if (child == 0) {
        ExecInChild(image, run.folder);
    }
    ProgramResult result;
    // Typed input, then an end of file (Ctrl-D at the start of a line).
    const std::string typed = run.input + "\x04";
    // Pump tells input from output by descriptor number, so the one terminal needs a second number
    // for reading.
    const int reader = dup(terminal);
    Pump(child, terminal, typed, {reader}, {&result.out}, run, false);
    close(terminal);
    result.status = WaitForExit(child);
    return result;
}

ScratchFolder::ScratchFolder() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
        const std::filesystem::path candidate = base / ("ostrel-tools-" + std::to_string(random()));
        // The result is false when the name is already taken, and the loop draws another number;
        // thus two test processes cannot share a folder.
        if (std::filesystem::create_directory(candidate)) {
            m_path = candidate.string();
            return;
        }
    }
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // The error code version does not throw, which a destructor must not do when something cannot
    // be removed.
    std::filesystem::remove_all(m_path, ignored);
}

std::string ScratchFolder::Write(const std::string& relativePath, const std::string& contents) const {
    // An absolute relativePath would replace the folder's path here and write outside it.
    const std::filesystem::path path = std::filesystem::path(m_path) / relativePath;
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps the bytes as given; an existing file is replaced.
    std::ofstream file(path, std::ios::binary);
    file << contents;
    return path.string();
}

} // namespace ToolTest
