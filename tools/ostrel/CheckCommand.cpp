// CheckCommand.cpp: `ostrel check', every attribute file of a tree loaded and judged.
//
//   ostrel check --root DIR [--root DIR]... [-j N] [--json] [--trust] [limits]
//
// The files are found with the directory mapper and loaded on N worker threads, each
// file in a fresh configuration state of its own, so that no file sees what another
// left behind and the result does not depend on N or on the order the workers take
// the files in. Results are reported in the order of the file names: every failure
// with its chain of files and lines, then a summary; with --json the same as one JSON
// document. On a terminal a progress line on standard error shows the files done, the
// failures and the rate; the time taken goes to standard error, never into the result.
// Exit status 1 when any file failed.
//
// What it does not do: print what the files print (their tables are not shown
// either; see ostrel attrib), or stop at the first failure.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "AttribTree.h"
#include "Commands.h"
#include "Session.h"

namespace Tool {

namespace {

struct CheckOptions {
    TreeOptions tree;
    unsigned jobs = 0; // 0: one per core
    bool json = false;
};

struct FileResult {
    bool ok = false;
    std::string error;
    unsigned long crc = 0; // of every file the load read
};

FileResult CheckOne(const std::vector<std::string>& searchRoots, const std::string& name,
                    const CheckOptions& options, MemoryPool& pool) {
    FileResult result;
    try {
        AttribSession session(searchRoots, options.tree.trust, pool);
        result.ok = session.Load(name, options.tree.Effective(), result.error);
        result.crc = session.Loader().GetCRC();
    } catch (const std::bad_alloc&) {
        result.ok = false;
        result.error = name + ": not enough memory";
    } catch (const std::exception& e) {
        result.ok = false;
        result.error = name + ": " + e.what();
    }
    return result;
}

std::string Indented(const std::string& text) {
    std::string out = "  ";
    for (const char c : text) {
        out += c;
        if (c == '\n') {
            out += "  ";
        }
    }
    return out;
}

class Progress {
public:
    explicit Progress(size_t total) : m_total(total), m_shown(isatty(fileno(stderr)) != 0) {}

    void Show(size_t done, size_t failed, double seconds) {
        if (!m_shown) {
            return;
        }
        const double rate = seconds > 0 ? done / seconds : 0;
        std::fprintf(stderr, "\r  %zu/%zu files  %zu failed  %.0f files/s ", done, m_total, failed, rate);
        std::fflush(stderr);
    }
    void Clear() {
        if (m_shown) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
        }
    }

private:
    size_t m_total;
    bool m_shown;
};

int RunCheck(const CheckOptions& options) {
    std::vector<std::string> searchRoots;
    if (!OpenTree(options.tree, searchRoots)) {
        return kExitFailure;
    }
    const std::vector<std::string> files = ListAttributeFiles(searchRoots);
    if (files.empty()) {
        ToolMessage("no attribute files (*.lua, *.nil) under the roots");
        return kExitFailure;
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned jobs = options.jobs != 0 ? options.jobs : cores;
    const unsigned workers = static_cast<unsigned>(std::min<size_t>(jobs, files.size()));

    { Ostrel first("check"); } // the library's one-time start-up, before the threads

    std::vector<FileResult> results(files.size());
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::atomic<size_t> failed{0};
    std::atomic<unsigned> stopped{0};
    std::mutex finishLock;
    std::condition_variable finished;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) {
        threads.emplace_back([&, i] {
            // A pool per worker: its states (one at a time) are accounted and limited
            // exactly, whatever the other workers do, and share no lock with them.
            MemoryPool pool(("Lua check worker " + std::to_string(i + 1)).c_str(), POOL_KIND_GENERAL, 0);
            LimitPool(pool, options.tree.Effective());
            Ostrel::ThreadPoolScope scope(pool);
            for (size_t index = next++; index < files.size() && !Interrupted(); index = next++) {
                results[index] = CheckOne(searchRoots, files[index], options, pool);
                results[index].error = NameFilesInMessage(results[index].error, options.tree.roots);
                if (!results[index].ok) {
                    ++failed;
                }
                ++done;
            }
            // The last worker to stop wakes the main thread (also when interrupted).
            if (++stopped == workers) {
                std::lock_guard<std::mutex> guard(finishLock);
                finished.notify_one();
            }
        });
    }
    Progress progress(files.size());
    const auto elapsed = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    {
        std::unique_lock<std::mutex> lock(finishLock);
        while (!finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopped == workers; })) {
            progress.Show(done, failed, elapsed());
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double seconds = elapsed();
    progress.Clear();
    if (Interrupted()) {
        ToolMessage("interrupted after " + std::to_string(done.load()) + " of " +
                    std::to_string(files.size()) + " files");
        return kExitFailure;
    }

    if (options.json) {
        nlohmann::json report;
        report["roots"] = options.tree.roots;
        const Limits limits = options.tree.Effective();
        report["trusted"] = options.tree.trust;
        report["limits"] = {{"timeoutSeconds", limits.timeoutSeconds}, {"maxMemoryMB", limits.maxMemoryMB}};
        report["files"] = files.size();
        report["failed"] = failed.load();
        nlohmann::json list = nlohmann::json::array();
        for (size_t i = 0; i < files.size(); ++i) {
            nlohmann::json entry{{"name", files[i]}, {"ok", results[i].ok}, {"crc", results[i].crc}};
            if (!results[i].ok) {
                entry["error"] = results[i].error;
            }
            list.push_back(entry);
        }
        report["results"] = list;
        PrintJson(report);
    } else {
        for (size_t i = 0; i < files.size(); ++i) {
            if (!results[i].ok) {
                std::printf("FAILED %s\n%s\n\n", files[i].c_str(), Indented(results[i].error).c_str());
            }
        }
        if (failed == 0) {
            std::printf("all %zu files loaded\n", files.size());
        } else {
            std::printf("%zu of %zu files failed\n", failed.load(), files.size());
        }
        FlushOutput();
    }
    char timing[128];
    std::snprintf(timing, sizeof timing, "checked %zu files in %.2f s (%.0f files/s) on %u threads",
                  files.size(), seconds, seconds > 0 ? files.size() / seconds : 0.0, workers);
    Message(timing);
    return failed == 0 ? kExitSuccess : kExitFailure;
}

} // namespace

Command AddCheckCommand(CommandLine& program) {
    auto options = std::make_shared<CheckOptions>();
    CommandSpec command = program.Add(
        "check", "Load every attribute file of a tree, each in a fresh state, on several threads");
    AddTreeOptions(command, options->tree);
    command.Count("-j,--jobs", options->jobs, "N", "Worker threads (default: one per core)")
        .Flag("--json", options->json, "Write the results as JSON")
        .Footer("Exit status: 0 when every file loaded, 1 when one failed, 2 for a wrong command line.");
    return Command{"check", [options] { return RunCheck(*options); }};
}

} // namespace Tool
