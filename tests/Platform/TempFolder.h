// TempFolder.h: a scratch folder on disk for the platform tests, removed with
// everything in it when the object goes.
#ifndef TESTS_PLATFORM_TEMPFOLDER_H
#define TESTS_PLATFORM_TEMPFOLDER_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-platform-XXXXXX").string();
        // mkdtemp writes the real name over the X characters, so it needs a writable string. When
        // the constructor throws, the destructor does not run, and there is no folder to remove.
        if (mkdtemp(&pattern[0]) == nullptr) {
            throw std::runtime_error("cannot create a scratch folder");
        }
        m_path = pattern;
    }
    ~TempFolder() {
        // Passing an error code keeps remove_all from throwing over a file it cannot delete, which
        // in a destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would remove the folder while the original still used it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string PathOf(const std::string& relative) const { return m_path + "/" + relative; }

    // Creates the file (and its folders) holding exactly content.
    void WriteFile(const std::string& relative, const std::string& content) const {
        std::filesystem::path file = PathOf(relative);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        out << content;
    }
    // A file that cannot be opened gives an empty string, so use Exists to tell a missing file
    // from an empty one.
    std::string ReadFile(const std::string& relative) const {
        std::ifstream in(PathOf(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool Exists(const std::string& relative) const { return std::filesystem::exists(PathOf(relative)); }

private:
    std::string m_path;
};

#endif
