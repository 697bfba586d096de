// GenerateAttribTree.cpp: writes a realistic attribute-file tree for benchmarks and for
// the tests of tools that walk whole trees.
//
//   ostrel-attrib-gen [--files N] [--seed S] OUTDIR
//
// The tree is the same for the same N and S on every machine (its own random generator,
// no standard distributions). Of the N files, 20 % are bases in five levels (each base
// above level 0 inherits a base one level down, so chains of Inherit run up to six files
// with the unit at the end), 5 % are shared gear files that units Reference, and the rest
// are units in nested folders. Every file builds 20 to 200 entries: numbers, strings,
// nested sub-tables and lists; bases and some units set MetaData, and units that inherit
// take their base's metadata with InheritMeta. OUTDIR/files.txt lists every attribute
// file, one relative name a line, in the order written.
//
// What it does not do: it does not delete an existing OUTDIR first, and it writes no
// file that fails; tests that need broken files write them beside the tree.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// splitmix64: small, fast and the same everywhere.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A number from low to high, both included.
    unsigned Between(unsigned low, unsigned high) {
        return low + static_cast<unsigned>(Next() % (static_cast<std::uint64_t>(high - low) + 1));
    }
    bool Chance(unsigned percent) { return Between(1, 100) <= percent; }

private:
    std::uint64_t m_state;
};

const char* const kWords[] = {"iron",  "ash",   "storm", "raven", "ember", "frost", "stone", "gale",
                              "thorn", "dusk",  "brass", "moss",  "flint", "vale",  "pike",  "cinder",
                              "wolf",  "heron", "oak",   "salt",  "ridge", "mire",  "spark", "gloom"};
const char* const kFactions[] = {"north", "south", "east", "west", "isles"};
const char* const kCategories[] = {"infantry", "cavalry", "siege", "support", "naval", "air"};
const char* const kStats[] = {"health", "armour", "speed", "sight", "cost", "upkeep", "morale", "stamina"};

std::string Word(Random& random) {
    return kWords[random.Between(0, sizeof kWords / sizeof kWords[0] - 1)];
}

std::string Number(Random& random) {
    if (random.Chance(30)) {
        return std::to_string(random.Between(0, 999)) + "." + std::to_string(random.Between(0, 9));
    }
    return std::to_string(random.Between(0, 5000));
}

std::string Text(Random& random) {
    std::string text = "\"" + Word(random);
    const unsigned words = random.Between(1, 6);
    for (unsigned i = 0; i < words; ++i) {
        text += " " + Word(random);
    }
    return text + "\"";
}

// A table constructor of about `entries' entries, nested up to `depth' levels; the number
// of entries written is added to `written'.
std::string Constructor(Random& random, unsigned entries, unsigned depth, const std::string& indent,
                        unsigned& written) {
    std::string text = "{\n";
    const std::string inner = indent + "    ";
    unsigned left = entries;
    unsigned index = 0;
    while (left > 0) {
        ++index;
        const unsigned kind = random.Between(1, 10);
        text += inner;
        std::string key = Word(random) + "_" + std::to_string(index);
        if (kind <= 4) {
            text += key + " = " + Number(random);
            --left;
            ++written;
        } else if (kind <= 7) {
            text += key + " = " + Text(random);
            --left;
            ++written;
        } else if (kind == 8 && depth > 0 && left > 3) {
            const unsigned part = random.Between(2, left < 12 ? left - 1 : 11);
            text += key + " = " + Constructor(random, part, depth - 1, inner, written);
            left -= part;
        } else if (kind == 9 && left > 3) {
            // a list of numbers, as animation frames or upgrade costs are
            const unsigned count = random.Between(3, left < 10 ? left : 10);
            text += key + " = { ";
            for (unsigned i = 0; i < count; ++i) {
                text += Number(random) + (i + 1 < count ? ", " : " ");
            }
            text += "}";
            left -= count;
            written += count;
        } else {
            text += "[\"" + key + " flag\"] = " + (random.Chance(50) ? "true" : "false");
            --left;
            ++written;
        }
        text += ",\n";
    }
    return text + indent + "}";
}

struct Tree {
    std::vector<std::vector<std::string>> basesByLevel; // five levels
    std::vector<std::string> gear;
    std::vector<std::string> all;
};

const unsigned kBaseLevels = 5;

bool WriteFile(const std::filesystem::path& root, const std::string& name, const std::string& text) {
    const std::filesystem::path path = root / name;
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "ostrel-attrib-gen: cannot write " << path.string() << ": " << std::strerror(errno)
                  << "\n";
        return false;
    }
    return true;
}

// Entries of the file's own table (the rest comes from what it inherits).
unsigned OwnEntries(Random& random) {
    return random.Between(20, 200);
}

std::string BaseFile(Random& random, const Tree& tree, unsigned level, const std::string& name,
                     unsigned& written) {
    std::string text = "-- " + name + ": a base of level " + std::to_string(level) + "\n";
    const unsigned entries = OwnEntries(random);
    if (level == 0) {
        text += "GameData = " + Constructor(random, entries, 3, "", written) + "\n";
        text += "MetaData = {\n";
        for (const char* stat : kStats) {
            text += "    " + std::string(stat) + " = { tip = " + Text(random) +
                    ", min = 0, max = " + Number(random) + " },\n";
        }
        text += "}\n";
        return text;
    }
    const std::vector<std::string>& below = tree.basesByLevel[level - 1];
    const std::string& parent = below[random.Between(0, static_cast<unsigned>(below.size()) - 1)];
    text += "GameData = Inherit(\"" + parent + "\")\n";
    text += "MetaData = InheritMeta(\"" + parent + "\")\n";
    text += "GameData.level = " + std::to_string(level) + "\n";
    text += "GameData.stats = " + Constructor(random, entries / 2, 2, "", written) + "\n";
    text += "GameData.traits_" + std::to_string(level) + " = " +
            Constructor(random, entries - entries / 2, 3, "", written) + "\n";
    text += "MetaData.level = { tip = \"depth of this base\" }\n";
    return text;
}

std::string GearFile(Random& random, const std::string& name, unsigned& written) {
    return "-- " + name +
           ": shared gear\nGameData = " + Constructor(random, OwnEntries(random), 2, "", written) + "\n";
}

std::string UnitFile(Random& random, const Tree& tree, const std::string& name, unsigned& written) {
    std::string text = "-- " + name + "\n";
    const unsigned level = random.Between(0, kBaseLevels - 1);
    const std::vector<std::string>& bases = tree.basesByLevel[level];
    const std::string& base = bases[random.Between(0, static_cast<unsigned>(bases.size()) - 1)];
    const unsigned entries = OwnEntries(random);
    text += "GameData = Inherit(\"" + base + "\")\n";
    text += "GameData.name = \"" + name + "\"\n";
    unsigned left = entries;
    while (left > 0) {
        const unsigned part = random.Between(1, left < 40 ? left : 40);
        if (part == 1) {
            text += "GameData." + Word(random) + "_" + std::to_string(left) + " = " + Number(random) + "\n";
            ++written;
        } else {
            text += "GameData." + Word(random) + "_" + std::to_string(left) + " = " +
                    Constructor(random, part, 2, "", written) + "\n";
        }
        left -= part;
    }
    if (!tree.gear.empty()) {
        const unsigned references = random.Between(0, 3);
        for (unsigned i = 0; i < references; ++i) {
            const std::string& gear =
                tree.gear[random.Between(0, static_cast<unsigned>(tree.gear.size()) - 1)];
            text += "GameData.gear_" + std::to_string(i + 1) + " = Reference(\"" + gear + "\")\n";
        }
    }
    if (random.Chance(60)) {
        text += "MetaData = InheritMeta(\"" + base + "\")\n";
        text += "MetaData.name = { tip = " + Text(random) + " }\n";
    }
    return text;
}

int Usage(const char* message) {
    std::cerr << "ostrel-attrib-gen: " << message << "\n"
              << "usage: ostrel-attrib-gen [--files N] [--seed S] OUTDIR\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    unsigned files = 10000;
    std::uint64_t seed = 1;
    std::string outdir;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::cout << "usage: ostrel-attrib-gen [--files N] [--seed S] OUTDIR\n"
                         "Writes N attribute files (default 10000) generated from seed S (default 1)\n"
                         "under OUTDIR, and OUTDIR/files.txt listing them.\n";
            return 0;
        }
        if ((argument == "--files" || argument == "--seed") && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long long value = std::strtoull(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0') {
                return Usage("not a number");
            }
            if (argument == "--files") {
                files = static_cast<unsigned>(value);
            } else {
                seed = value;
            }
        } else if (!argument.empty() && argument[0] == '-') {
            return Usage(("unknown option " + argument).c_str());
        } else if (outdir.empty()) {
            outdir = argument;
        } else {
            return Usage("more than one OUTDIR");
        }
    }
    if (outdir.empty()) {
        return Usage("no OUTDIR");
    }
    if (files < 10) {
        return Usage("--files must be at least 10");
    }

    Random random(seed);
    Tree tree;
    tree.basesByLevel.resize(kBaseLevels);
    const unsigned baseCount = files / 5;
    const unsigned gearCount = files / 20;
    const std::filesystem::path root(outdir);
    unsigned entries = 0;
    std::size_t bytes = 0;
    auto emit = [&](const std::string& name, const std::string& text) {
        if (!WriteFile(root, name, text)) {
            std::exit(1);
        }
        tree.all.push_back(name);
        bytes += text.size();
    };

    for (unsigned i = 0; i < baseCount; ++i) {
        const unsigned level = i * kBaseLevels / baseCount; // levels fill in order
        const std::string name =
            "base/level" + std::to_string(level) + "/" + Word(random) + "_" + std::to_string(i) + ".lua";
        const std::string text = BaseFile(random, tree, level, name, entries);
        tree.basesByLevel[level].push_back(name);
        emit(name, text);
    }
    for (unsigned i = 0; i < gearCount; ++i) {
        const std::string name = "gear/" + Word(random) + "_" + std::to_string(i) + ".lua";
        tree.gear.push_back(name);
        emit(name, GearFile(random, name, entries));
    }
    for (unsigned i = baseCount + gearCount; i < files; ++i) {
        const std::string name = "units/" + std::string(kFactions[random.Between(0, 4)]) + "/" +
                                 kCategories[random.Between(0, 5)] + "/" + Word(random) + "_" +
                                 std::to_string(i) + ".lua";
        emit(name, UnitFile(random, tree, name, entries));
    }

    std::string index;
    for (const std::string& name : tree.all) {
        index += name + "\n";
    }
    if (!WriteFile(root, "files.txt", index)) {
        return 1;
    }
    std::cout << "ostrel-attrib-gen: " << tree.all.size() << " files, " << bytes << " bytes, " << entries
              << " entries of their own, in " << outdir << "\n";
    return 0;
}
