// LuaGameDataMapper.cpp: the directory mapper, an index of attribute files by their
// lower-cased path relative to the directory they were found under.
//
// It only reads the file service (a recursive search per directory) and never touches
// an interpreter state; the attribute loader does not use it.
#include "Ostrel/LuaGameData.h"

#include <cctype>
#include <cstring>
#include <string>

#include "Platform/VirtualFiles.h"

namespace LuaGameData {

namespace {

// The attribute root that stored paths are assumed to begin with; only its length is
// used, the characters are not compared.
const std::size_t kAttribRootLength = sizeof("DATA:Attrib/") - 1;

// Extensions of attribute files, tried in this order.
const char* const kAcceptedExtensions[] = {"lua", "nil"};

inline bool IsSeparator(char character) {
    return character == '\\' || character == '/';
}

void LowerCase(std::string& text) {
    for (char& character : text) {
        character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    }
}

bool HasAcceptedExtension(const char* path) {
    for (const char* extension : kAcceptedExtensions) {
        if (PathUtil::HasExtension(path, extension)) {
            return true;
        }
    }
    return false;
}

} // namespace

DirMapper::DirMapper() = default;
DirMapper::DirMapper(const DirMapper& other) = default;
DirMapper& DirMapper::operator=(const DirMapper& other) = default;
DirMapper::~DirMapper() = default;

void DirMapper::AddDirectoryToMap(const char* directory) {
    // An empty name would search the working folder with no directory to measure the
    // relative names against: it adds nothing.
    if (directory == nullptr || directory[0] == '\0') {
        return;
    }
    const std::size_t directoryLength = std::strlen(directory);
    const bool endsWithSeparator = IsSeparator(directory[directoryLength - 1]);
    std::string pattern(directory);
    if (!endsWithSeparator) {
        pattern += '\\';
    }
    pattern += "*.*";
    if (pattern.size() >= PathUtil::MAX_PATH_LENGTH) {
        return; // the pattern does not fit the file service's path limit
    }

    const std::size_t cut = directoryLength + (endsWithSeparator ? 0 : 1);
    const FileList files = VirtualFiles::FindFiles(pattern.c_str(), true, FIND_KIND_FILES);
    for (unsigned index = 0; index < files.GetCount(); ++index) {
        const char* fullPath = files.GetFullPathAt(index);
        if (fullPath == nullptr || VirtualFiles::GetFileType(fullPath) != FILE_TYPE_FILE ||
            !HasAcceptedExtension(fullPath)) {
            continue;
        }
        const std::size_t fullLength = std::strlen(fullPath);
        if (fullLength <= cut) {
            continue; // not below the directory: the search broke its promise
        }
        if (fullLength - cut >= PathUtil::MAX_PATH_LENGTH) {
            continue; // relative names must fit 260 characters with their NUL
        }
        std::string key(fullPath + cut, fullLength - cut);
        LowerCase(key);
        m_map.emplace(std::move(key), std::string(fullPath, fullLength)); // first one wins
    }
}

bool DirMapper::Mapper(const char* name, char* out, unsigned outSize) const {
    if (out == nullptr || outSize == 0) {
        return false; // no room for even the terminating NUL
    }
    out[0] = '\0';
    if (name == nullptr) {
        return false;
    }
    std::string key(name);
    LowerCase(key);
    const Map::const_iterator found = m_map.find(key);
    if (found == m_map.end()) {
        return false;
    }
    const std::string& fullPath = found->second;
    if (fullPath.size() < kAttribRootLength) {
        return true; // nothing left once the root is taken off
    }
    std::size_t length = fullPath.size() - kAttribRootLength;
    if (length > outSize - 1) {
        length = outSize - 1;
    }
    std::memcpy(out, fullPath.data() + kAttribRootLength, length);
    out[length] = '\0';
    return true;
}

} // namespace LuaGameData
