// SaveCommand.cpp: `ostrel save', configuration scripts run and their state saved.
//
//   ostrel save FILE... [-o OUT] [--indent] [--sort] [--parcel] [--set NAME=VALUE]...
//
// Runs the files and settings as `ostrel run' does, then writes the state's globals as
// saved text (OstrelSave::SaveLua): to OUT, or to standard output. --indent writes one
// tab per level, --sort writes the string keys of every table in byte order; what the
// scripts print goes to standard error when the text goes to standard output. --parcel
// writes a block container holding the state as its configuration block instead; it
// needs -o, since the container is not text. `ostrel run' reads both forms back.
//
// What it does not do: merge into an existing OUT (it is replaced), or save functions,
// userdata and the standard libraries' tables (saved text holds none of them).
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "Ostrel/OstrelSave.h"
#include "Platform/DataStream.h"
#include "Platform/ParcelFile.h"
#include "Platform/VirtualFiles.h"
#include "Session.h"

namespace Tool {

namespace {

struct SaveOptions {
    ScriptOptions scripts;
    std::string output;
    bool indent = false;
    bool sort = false;
    bool parcel = false;
};

int RunSave(const SaveOptions& options) {
    if (options.parcel && options.output.empty()) {
        ToolMessage("--parcel needs -o FILE: a block container is not text");
        return kExitUsage;
    }
    // Saved text on standard output leaves no room there for what the scripts print.
    ScriptState state(options.scripts.files.front().c_str(), options.output.empty() ? stderr : stdout);
    if (!state.Run(options.scripts)) {
        return kExitFailure;
    }
    if (options.parcel) {
        DataStreamHandle stream = VirtualFiles::OpenStream(options.output.c_str(), STREAM_MODE_WRITE);
        if (!stream) {
            ToolMessage("cannot write " + options.output);
            return kExitFailure;
        }
        ParcelFile parcel(*stream.Get());
        if (!OstrelSave::SaveLua(state.Config(), parcel)) {
            ToolMessage("the state cannot be saved whole into " + options.output);
            return kExitFailure;
        }
        return kExitSuccess;
    }
    if (!options.output.empty()) {
        if (!OstrelSave::SaveLua(state.Config(), options.indent, options.sort, options.output.c_str())) {
            ToolMessage("cannot save the state into " + options.output);
            return kExitFailure;
        }
        return kExitSuccess;
    }
    MemoryStream text;
    text.Open(0, STREAM_MODE_WRITE);
    const bool saved = OstrelSave::SaveLua(state.Config(), options.indent, options.sort, text);
    std::fwrite(text.GetBuffer(), 1, text.GetLen(), stdout);
    FlushOutput();
    if (!saved) {
        ToolMessage("the state cannot be saved whole; the text above is incomplete");
        return kExitFailure;
    }
    return kExitSuccess;
}

} // namespace

Command AddSaveCommand(CommandLine& program) {
    auto options = std::make_shared<SaveOptions>();
    CommandSpec command =
        program.Add("save", "Run configuration scripts and write the resulting state as saved text");
    AddScriptOptions(command, options->scripts);
    command.Text("-o,--output", options->output, "OUT", "Write to OUT instead of standard output")
        .Flag("--indent", options->indent, "Indent nested tables with tabs")
        .Flag("--sort", options->sort, "Write the string keys of every table in byte order")
        .Flag("--parcel", options->parcel, "Write a block container (needs -o) instead of text");
    AddLimitOptions(command, options->scripts.limits);
    command.Footer("ostrel run reads saved text and block containers back.\n"
                   "Exit status: 0 when saved, 1 when a script failed or OUT cannot be written, 2 for a\n"
                   "wrong command line.");
    return Command{"save", [options] { return RunSave(*options); }};
}

} // namespace Tool
