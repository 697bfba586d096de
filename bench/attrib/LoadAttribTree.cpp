// LoadAttribTree.cpp: loads a whole attribute tree with LuaGameData::Loader, as a game
// does at start-up, and reports how fast.
//
//   ostrel-attrib-load ROOT [--passes N]
//
// ROOT holds files.txt (see GenerateAttribTree.cpp). Each pass constructs one
// configuration state and one loader with the search root mounted as the alias TREE:,
// loads every listed file into that state in the order listed, and destroys both. The
// report gives the best pass: processor seconds of the loading loop (the same clock as
// the lua5.1 reference's os.clock), files and megabytes per second, the interpreter's
// peak memory, the process's peak resident size, the CRC, and the share that computing
// the CRC-32 alone over the same bytes takes of the loop. It checks nothing about the
// tables built; the tests do that.
#include <sys/resource.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "Ostrel/LuaGameData.h"
#include "Ostrel/Ostrel.h"
#include "Ostrel/OstrelInternal.h"
#include "Platform/Diag.h"
#include "Platform/Memory.h"
#include "Platform/VirtualFiles.h"

namespace {

double ProcessorSeconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

void Quiet(const char*) {}

std::vector<std::string> ReadIndex(const std::string& root) {
    std::vector<std::string> names;
    std::ifstream in(root + "/files.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            names.push_back(line);
        }
    }
    return names;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help") {
        std::cerr << "usage: ostrel-attrib-load ROOT [--passes N]\n";
        return argc < 2 ? 2 : 0;
    }
    const std::string root = argv[1];
    int passes = 1;
    if (argc >= 4 && std::string(argv[2]) == "--passes") {
        passes = std::max(1, std::atoi(argv[3]));
    }
    const std::vector<std::string> names = ReadIndex(root);
    if (names.empty()) {
        std::cerr << "ostrel-attrib-load: no files listed in " << root << "/files.txt\n";
        return 1;
    }
    if (!VirtualFiles::Mount("TREE", root.c_str())) {
        std::cerr << "ostrel-attrib-load: cannot mount " << root << "\n";
        return 1;
    }
    DiagSetTraceHandler(&Quiet);

    double best = 0;
    unsigned failed = 0;
    unsigned long crc = 0;
    std::size_t poolPeak = 0;
    for (int pass = 0; pass < passes; ++pass) {
        Ostrel state("attrib");
        OstrelDetail::InterpreterPool().ResetCounters();
        LuaGameData::Loader loader(state, {"TREE:"});
        failed = 0;
        const double start = ProcessorSeconds();
        for (const std::string& name : names) {
            if (!loader.Load(name.c_str())) {
                ++failed;
            }
        }
        const double seconds = ProcessorSeconds() - start;
        poolPeak = OstrelDetail::InterpreterPool().GetStats().peakBytes;
        crc = loader.GetCRC();
        if (pass == 0 || seconds < best) {
            best = seconds;
        }
    }

    // The checksum's own cost: CRC-32 over the same bytes, already in memory.
    std::vector<std::string> contents;
    std::size_t bytes = 0;
    for (const std::string& name : names) {
        contents.push_back(ReadWhole(root + "/" + name));
        bytes += contents.back().size();
    }
    const double crcStart = ProcessorSeconds();
    unsigned long crcCheck = 0;
    for (int round = 0; round < 20; ++round) {
        for (const std::string& text : contents) {
            crcCheck =
                crc32(crcCheck, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
        }
    }
    const double crcSeconds = (ProcessorSeconds() - crcStart) / 20;

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("files %zu bytes %zu cpu_seconds %.4f failed %u files_per_second %.0f mb_per_second %.2f "
                "pool_peak_mb %.1f max_rss_mb %.1f crc %08lx crc_share %.4f\n",
                names.size(), bytes, best, failed, names.size() / best, bytes / best / 1e6, poolPeak / 1e6,
                usage.ru_maxrss / 1024.0, crc, crcSeconds / best);
    if (crcCheck == 0) {
        std::printf("(the CRC of the listed files is 0)\n"); // keeps the loop from being optimised away
    }
    return failed == 0 ? 0 : 1;
}
