// GraphCommand.cpp: `ostrel graph', the Inherit and Reference graph of a tree as DOT.
//
//   ostrel graph --root DIR [--root DIR]... [NAME...] [-o FILE] [--trust] [limits]
//
// Loads the named files (all files of the tree when none is named) into one state and
// records, through the loader's observer, every Inherit, Reference and InheritMeta a
// running file makes. The graph is written in Graphviz's DOT language: one node per
// file, one labelled edge per use (Reference dashed, InheritMeta dotted), files that
// failed to load drawn in red with a note, files that were asked for but never found
// drawn dashed. With -o FILE.svg (or .png, .pdf) the text goes through Graphviz's
// `dot', when it is installed; -o FILE of any other name gets the DOT text.
//
// What it does not do: lay the graph out itself, or run anything but `dot' (found on
// PATH, started without a shell, the output name passed as one argument).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "AttribTree.h"
#include "Commands.h"
#include "Session.h"

extern char** environ;

namespace Tool {

namespace {

struct GraphOptions {
    TreeOptions tree;
    std::vector<std::string> names;
    std::string output;
};

struct GraphEdge {
    std::string from;
    std::string to;
    LuaGameData::Edge::Kind kind;
    bool operator<(const GraphEdge& other) const {
        return std::tie(from, to, kind) < std::tie(other.from, other.to, other.kind);
    }
};

// Records what the loader does.
class GraphRecorder : public LuaGameData::LoadObserver {
public:
    void OnEdge(const LuaGameData::Edge& edge) override {
        if (edge.from == nullptr || edge.to == nullptr || edge.to[0] == '\0') {
            return;
        }
        edges.insert(GraphEdge{edge.from, edge.to, edge.kind});
    }
    void OnFileDone(const char* name, const char*, bool ok, const char*) override {
        if (name != nullptr) {
            loaded[name] = ok;
        }
    }

    std::set<GraphEdge> edges;
    std::map<std::string, bool> loaded; // name -> loaded without error
};

// A DOT identifier: always quoted, with quotes and backslashes escaped.
std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c == '\n' ? ' ' : c;
    }
    return quoted + "\"";
}

std::string Dot(const GraphRecorder& recorder) {
    std::set<std::string> nodes;
    for (const auto& file : recorder.loaded) {
        nodes.insert(file.first);
    }
    for (const GraphEdge& edge : recorder.edges) {
        nodes.insert(edge.from);
        nodes.insert(edge.to);
    }
    std::string dot = "digraph attributes {\n"
                      "    rankdir=LR;\n"
                      "    node [shape=box, fontname=\"Helvetica\", fontsize=10];\n"
                      "    edge [fontname=\"Helvetica\", fontsize=9];\n";
    for (const std::string& node : nodes) {
        const auto found = recorder.loaded.find(node);
        dot += "    " + Quoted(node);
        if (found == recorder.loaded.end()) {
            dot += " [style=dashed, label=" + Quoted(node + "\n(not loaded)") + "]";
        } else if (!found->second) {
            dot += " [color=red, fontcolor=red, label=" + Quoted(node + "\n(failed)") + "]";
        }
        dot += ";\n";
    }
    for (const GraphEdge& edge : recorder.edges) {
        dot += "    " + Quoted(edge.from) + " -> " + Quoted(edge.to);
        switch (edge.kind) {
        case LuaGameData::Edge::INHERIT:
            dot += " [label=\"Inherit\"]";
            break;
        case LuaGameData::Edge::REFERENCE:
            dot += " [label=\"Reference\", style=dashed]";
            break;
        case LuaGameData::Edge::INHERIT_META:
            dot += " [label=\"InheritMeta\", style=dotted]";
            break;
        }
        dot += ";\n";
    }
    return dot + "}\n";
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Feeds the DOT text to `dot -TFORMAT -o OUTPUT'; false after a message.
bool RunGraphviz(const std::string& dot, const std::string& format, const std::string& output) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        ToolMessage(std::string("cannot start dot: ") + std::strerror(errno));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    const std::string formatOption = "-T" + format;
    std::vector<char*> arguments = {const_cast<char*>("dot"), const_cast<char*>(formatOption.c_str()),
                                    const_cast<char*>("-o"), const_cast<char*>(output.c_str()), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "dot", &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[0]);
    if (spawned != 0) {
        close(pipeEnds[1]);
        ToolMessage("cannot run dot (" + std::string(std::strerror(spawned)) +
                    "): install Graphviz, or write the DOT text with -o FILE.dot");
        return false;
    }
    bool written = true;
    for (size_t offset = 0; offset < dot.size();) {
        const ssize_t count = write(pipeEnds[1], dot.data() + offset, dot.size() - offset);
        if (count <= 0) {
            written = false;
            break;
        }
        offset += static_cast<size_t>(count);
    }
    close(pipeEnds[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ToolMessage("dot failed to write " + output);
        return false;
    }
    return true;
}

int RunGraph(const GraphOptions& options) {
    std::vector<std::string> searchRoots;
    if (!OpenTree(options.tree, searchRoots)) {
        return kExitFailure;
    }
    const std::vector<std::string> names =
        options.names.empty() ? ListAttributeFiles(searchRoots) : options.names;
    LimitPool(InterpreterPool(), options.tree.Effective());
    GraphRecorder recorder;
    AttribSession session(searchRoots, options.tree.trust, InterpreterPool());
    session.Loader().SetObserver(&recorder);
    for (const std::string& name : names) {
        std::string error;
        if (!session.Load(name, options.tree.Effective(), error)) {
            recorder.loaded[name] = false; // also when the file was never found
        }
    }
    const std::string dot = Dot(recorder);
    if (options.output.empty()) {
        std::fwrite(dot.data(), 1, dot.size(), stdout);
        FlushOutput();
        return kExitSuccess;
    }
    for (const char* format : {"svg", "png", "pdf"}) {
        if (EndsWith(options.output, std::string(".") + format)) {
            return RunGraphviz(dot, format, options.output) ? kExitSuccess : kExitFailure;
        }
    }
    std::ofstream file(options.output, std::ios::binary);
    file << dot;
    file.close();
    if (!file) {
        ToolMessage("cannot write " + options.output);
        return kExitFailure;
    }
    return kExitSuccess;
}

} // namespace

Command AddGraphCommand(CommandLine& program) {
    auto options = std::make_shared<GraphOptions>();
    CommandSpec command = program.Add("graph", "Write the Inherit/Reference graph of a tree as Graphviz DOT");
    AddTreeOptions(command, options->tree);
    command.Arguments("NAME", options->names, "Files to start from (default: every file of the tree)", false)
        .Text("-o,--output", options->output, "FILE",
              "Write to FILE; FILE.svg, .png or .pdf is drawn with Graphviz's dot")
        .Footer("Failed files are drawn red; the exit status is 1 only when the graph cannot be written.");
    return Command{"graph", [options] { return RunGraph(*options); }};
}

} // namespace Tool
