// host.cpp: the smallest real host of the Ostrel library.
//
//   ostrel-example-host [FOLDER]      (FOLDER defaults to examples/config)
//
// It does what an engine does with its configuration at start-up: creates a
// configuration state, routes the scripts' output and errors to its own log (without
// callbacks a state drops them), switches on the libraries the scripts may use, runs
// every *.lua file of the folder in name order, and then reads the values it needs by
// name with the typed getters, entering nested tables and walking a list.
//
// What it does not do: save the state, load attribute files (see `ostrel attrib') or
// expose native functions to the scripts.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Ostrel/Ostrel.h"
#include "Ostrel/OstrelSave.h"

namespace {

// The scripts of a folder, in name order.
std::vector<std::string> ScriptsIn(const std::string& folder) {
    std::vector<std::string> scripts;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".lua") {
            scripts.push_back(entry.path().string());
        }
    }
    std::sort(scripts.begin(), scripts.end());
    return scripts;
}

} // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "examples/config";

    Ostrel config("example");
    config.SetOnPrint([](const char* text) { std::fputs(text, stdout); });
    config.SetOnAlert([](const char* text) { std::fprintf(stderr, "  script error: %s\n", text); });
    config.RegisterLibrary(Ostrel::STDLIB_STRING);
    config.RegisterLibrary(Ostrel::STDLIB_TABLE);
    config.RegisterLibrary(Ostrel::STDLIB_MATH);

    const std::vector<std::string> scripts = ScriptsIn(folder);
    if (scripts.empty()) {
        std::fprintf(stderr, "no *.lua files in %s\n", folder.c_str());
        return 1;
    }
    for (const std::string& script : scripts) {
        std::printf("running %s\n", script.c_str());
        // Compile errors reach the print callback, run-time errors the alert callback.
        if (!OstrelSave::LoadLua(config, script.c_str())) {
            std::fprintf(stderr, "%s failed\n", script.c_str());
            return 1;
        }
    }

    // Values by name: the current table is the globals table until the host enters
    // another one, and every PushTable is paired with a PopTable.
    std::string text;
    int number = 0;
    bool flag = false;
    config.PushTable("settings");
    if (config.GetString("difficulty", text))
        std::printf("settings.difficulty    = %s\n", text.c_str());
    if (OstrelGetInt(config, "max_players", number))
        std::printf("settings.max_players   = %d\n", number);
    if (config.GetBoolean("fog_of_war", flag))
        std::printf("settings.fog_of_war    = %s\n", flag ? "true" : "false");
    config.PopTable();

    double value = 0;
    config.PushTable("unit");
    if (config.GetString("name", text))
        std::printf("unit.name              = %s\n", text.c_str());
    if (OstrelGetInt(config, "cost", number))
        std::printf("unit.cost              = %d\n", number);
    if (config.GetNumber("damage_per_second", value))
        std::printf("unit.damage_per_second = %.2f\n", value);
    config.PushTable("armour");
    if (config.GetString("kind", text))
        std::printf("unit.armour.kind       = %s\n", text.c_str());
    config.PopTable();
    // A list is a table with the names 1, 2, ...: entered by number, walked in order.
    config.PushTable("weapons");
    const unsigned count = config.CountEntry();
    for (unsigned i = 1; i <= count; ++i) {
        const std::string index = std::to_string(i);
        config.PushTable(index.c_str());
        std::string name;
        int damage = 0;
        if (config.GetString("name", name) && OstrelGetInt(config, "damage", damage)) {
            std::printf("unit.weapons.%u         = %s, %d damage\n", i, name.c_str(), damage);
        }
        config.PopTable();
    }
    config.PopTable();
    config.PopTable();
    return 0;
}
