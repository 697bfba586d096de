// VirtualFiles.cpp: path resolution, the mount table, file search and path helpers
// (see VirtualFiles.h).
//
// Resolution is purely textual: it never asks the file system whether the folders
// on the way exist, and it does not follow symbolic links to decide about "..". A
// link inside a mounted folder may therefore lead outside it; mounts are a naming
// convenience, not a sandbox. The confined forms (ResolvePathInMount) add the one
// check that makes them one for files at rest: the path with every link followed
// must still lie inside the mount's folder with every link followed.
#include "Platform/VirtualFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// One row of the mount table. Mount keeps at most one row per alias and stores folder with forward
// slashes, never empty and without trailing slashes unless it is "/" itself.
struct MountEntry {
    std::string alias; // upper case, without the colon
    std::string folder;
};

// The table is built on the first call, so a mount made during static initialisation of another
// file still finds it constructed.
std::vector<MountEntry>& MountTable() {
    static std::vector<MountEntry> table;
    return table;
}

inline bool IsSeparator(char character) {
    return character == '/' || character == '\\';
}

std::string UpperCase(std::string text) {
    for (char& character : text) {
        // toupper is undefined for negative values other than EOF, so a byte above 127 in a signed
        // char must pass through unsigned char first.
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    }
    return text;
}

// Both buffers must hold at least length characters, since no terminator is looked for;
// HasExtension checks the lengths before calling.
bool EqualIgnoringCase(const char* left, const char* right, size_t length) {
    for (size_t index = 0; index < length; ++index) {
        if (std::tolower(static_cast<unsigned char>(left[index])) !=
            std::tolower(static_cast<unsigned char>(right[index]))) {
            return false;
        }
    }
    return true;
}

// The caller passes the alias already in upper case, as the comparison is exact. The pointer leads
// into the table's vector, so it must not be kept across a Mount or Unmount.
const MountEntry* FindMount(const std::string& upperAlias) {
    for (const MountEntry& entry : MountTable()) {
        if (entry.alias == upperAlias) {
            return &entry;
        }
    }
    return nullptr;
}

// Appends the parts of relative to resolved, one "/" each, applying "." and "..".
// floor is the length of resolved that ".." may not cut into.
bool AppendParts(std::string& resolved, const char* relative, size_t floor) {
    const char* cursor = relative;
    while (*cursor != '\0') {
        while (IsSeparator(*cursor)) {
            ++cursor;
        }
        const char* start = cursor;
        while (*cursor != '\0' && !IsSeparator(*cursor)) {
            ++cursor;
        }
        size_t length = static_cast<size_t>(cursor - start);
        // An empty part arises when the path ends in separators, as in "a/"; the loop then ends at
        // the terminator.
        if (length == 0 || (length == 1 && start[0] == '.')) {
            continue;
        }
        if (length == 2 && start[0] == '.' && start[1] == '.') {
            if (resolved.size() <= floor) {
                return false;
            }
            size_t cut = resolved.find_last_of('/');
            // The cut takes the slash along with the last part. When the folder is "/" the floor
            // is 1 but the slash lies at 0, and clamping to the floor keeps the root.
            resolved.resize(cut == std::string::npos || cut < floor ? floor : cut);
            continue;
        }
        // A mount on "/" already ends in a slash, and a second one is not added.
        if (resolved.empty() || resolved.back() != '/') {
            resolved += '/';
        }
        resolved.append(start, length);
    }
    return true;
}

// Wildcard match of name against pattern: * any run, ? any one character; letters
// compared without regard to case. "*.*" matches every name, as it always has on
// the systems these patterns come from.
bool MatchesPattern(const char* pattern, const char* name) {
    if (std::strcmp(pattern, "*.*") == 0 || std::strcmp(pattern, "*") == 0) {
        return true;
    }
    // Only the latest star is remembered. On a mismatch it takes in one more character and
    // matching resumes behind it. For "*.tx?" against "a.b.txt" the first dot fails at "b", the
    // star grows to cover "a.b", and ".tx?" then matches ".txt". Earlier stars need no second try,
    // because a later star can absorb whatever they would have.
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    while (*name != '\0') {
        if (*pattern == '*') {
            starPattern = ++pattern;
            starName = name;
        } else if (*pattern == '?' ||
                   (*pattern != '\0' && std::tolower(static_cast<unsigned char>(*pattern)) ==
                                            std::tolower(static_cast<unsigned char>(*name)))) {
            ++pattern;
            ++name;
        } else if (starPattern != nullptr) {
            pattern = starPattern;
            name = ++starName;
        } else {
            return false;
        }
    }
    // The name is used up, so what is left of the pattern can match only if it is all stars.
    while (*pattern == '*') {
        ++pattern;
    }
    return *pattern == '\0';
}

// The part of a search that stays the same at every depth; the recursion passes it by reference.
// kind is tested as a bit mask of the FIND_KIND values.
struct SearchRequest {
    std::string namePattern;
    char separator;
    bool recursive;
    int kind;
};

// Walks the real folder while building the reported paths from prefix, which is in the caller's
// spelling and already ends with a separator, or is empty. This is how an alias survives into the
// results.
void SearchFolder(const std::filesystem::path& folder, const std::string& prefix,
                  const SearchRequest& request, FileList& list) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator iterator(folder, error);
    // A folder that cannot be opened adds nothing; within a recursive search its siblings are
    // still visited.
    if (error) {
        return;
    }
    for (; iterator != fs::directory_iterator(); iterator.increment(error)) {
        if (error) {
            return;
        }
        const fs::directory_entry& entry = *iterator;
        std::string name = entry.path().filename().string();
        std::error_code statusError;
        // status follows symbolic links, so a link counts as what it points to. A dangling link is
        // neither file nor folder and is left out.
        fs::file_status status = entry.status(statusError);
        bool isFolder = !statusError && fs::is_directory(status);
        bool isFile = !statusError && fs::is_regular_file(status);
        bool wanted = (isFile && (request.kind & FIND_KIND_FILES) != 0) ||
                      (isFolder && (request.kind & FIND_KIND_FOLDERS) != 0);
        std::string fullPath = prefix + name;
        if (wanted && MatchesPattern(request.namePattern.c_str(), name.c_str())) {
            list.Add(fullPath);
        }
        // A subfolder is entered even when its own name does not match the pattern or folders are
        // not wanted. Links are held back here because one pointing to a parent folder would make
        // the recursion go round in circles.
        if (request.recursive && isFolder && !entry.is_symlink(statusError)) {
            SearchFolder(entry.path(), fullPath + request.separator, request, list);
        }
    }
}

} // namespace

// ---- FileList ----------------------------------------------------------------------

const char* FileList::GetFullPathAt(unsigned index) const {
    // The pointer belongs to the list and is valid until the list is changed, sorted or destroyed.
    return index < m_paths.size() ? m_paths[index].c_str() : nullptr;
}

void FileList::Sort() {
    std::sort(m_paths.begin(), m_paths.end());
}

// ---- VirtualFiles ------------------------------------------------------------------

namespace {

// Refused is kept apart from NotMounted so that a path climbing out of a mount is not retried as a
// path of the operating system.
enum class MountResolution { NotMounted, Refused, Resolved };

// Resolves "ALIAS:rest" textually under a mounted alias; the mount is given back.
MountResolution ResolveUnderMount(const char* path, std::string& resolved, const MountEntry*& mount) {
    const char* colon = std::strchr(path, ':');
    if (colon == nullptr || colon == path) {
        return MountResolution::NotMounted;
    }
    std::string alias(path, static_cast<size_t>(colon - path));
    // A colon behind a separator, as in "dir/a:b", belongs to a file name and does not mark an
    // alias.
    if (alias.find_first_of("/\\") != std::string::npos) {
        return MountResolution::NotMounted;
    }
    mount = FindMount(UpperCase(alias));
    if (mount == nullptr) {
        return MountResolution::NotMounted;
    }
    // The path is built in a local string, so resolved is unchanged unless the result is Resolved.
    std::string result = mount->folder;
    if (!AppendParts(result, colon + 1, mount->folder.size())) {
        return MountResolution::Refused;
    }
    resolved = std::move(result);
    return MountResolution::Resolved;
}

// A file stream over the operating system's path resolved, named with the virtual path.
DataStreamHandle OpenFileStream(const std::string& resolved, const char* path, int mode) {
    // The unique_ptr frees the stream when Open fails; on success ownership moves into the handle.
    std::unique_ptr<FileStream> stream(new FileStream());
    if (!stream->Open(resolved.c_str(), mode)) {
        return DataStreamHandle();
    }
    stream->SetStreamName(path);
    return DataStreamHandle(std::move(stream));
}

} // namespace

bool VirtualFiles::ResolvePath(const char* path, std::string& resolved) {
    if (path == nullptr) {
        return false;
    }
    const MountEntry* mount = nullptr;
    switch (ResolveUnderMount(path, resolved, mount)) {
    case MountResolution::Resolved:
        return true;
    case MountResolution::Refused:
        return false;
    case MountResolution::NotMounted:
        break;
    }
    // No alias applied, and this includes "NAME:rest" with an unknown NAME. Only the separators
    // are changed; "." and ".." are left for the operating system.
    resolved = path;
    std::replace(resolved.begin(), resolved.end(), '\\', '/');
    return true;
}

bool VirtualFiles::ResolvePathInMount(const char* path, std::string& resolved) {
    namespace fs = std::filesystem;
    if (path == nullptr) {
        return false;
    }
    std::string textual;
    const MountEntry* mount = nullptr;
    if (ResolveUnderMount(path, textual, mount) != MountResolution::Resolved) {
        return false;
    }
    std::error_code error;
    // The mount's own folder may be reached through links, so both sides of the comparison must
    // have theirs followed. A mounted folder that does not exist makes this fail, and the path is
    // refused.
    const fs::path folder = fs::canonical(mount->folder, error);
    if (error) {
        return false;
    }
    // Follows every link of the part that exists; a missing tail stays as written
    // (it holds no links, since it does not exist).
    const fs::path target = fs::weakly_canonical(textual, error);
    if (error) {
        return false;
    }
    // Comparing by parts avoids the trap of a shared text prefix: for folder "/srv/data" the
    // target "/srv/data2/x" gives "../data2/x" and is refused. The folder itself gives "." and is
    // accepted.
    const fs::path inside = target.lexically_relative(folder);
    if (inside.empty() || *inside.begin() == "..") {
        return false;
    }
    resolved = target.string();
    return true;
}

DataStreamHandle VirtualFiles::OpenStreamInMount(const char* path, int mode) {
    std::string resolved;
    if (!ResolvePathInMount(path, resolved)) {
        return DataStreamHandle();
    }
    return OpenFileStream(resolved, path, mode);
}

DataStreamHandle VirtualFiles::OpenStream(const char* path, int mode) {
    std::string resolved;
    if (!ResolvePath(path, resolved)) {
        return DataStreamHandle();
    }
    return OpenFileStream(resolved, path, mode);
}

int VirtualFiles::GetFileType(const char* path) {
    std::string resolved;
    struct stat status;
    // stat follows links, so a link reports its target's type. Anything that is neither a regular
    // file nor a folder, such as a device, reports FILE_TYPE_NONE.
    if (!ResolvePath(path, resolved) || stat(resolved.c_str(), &status) != 0) {
        return FILE_TYPE_NONE;
    }
    if (S_ISREG(status.st_mode)) {
        return FILE_TYPE_FILE;
    }
    if (S_ISDIR(status.st_mode)) {
        return FILE_TYPE_FOLDER;
    }
    return FILE_TYPE_NONE;
}

FileList VirtualFiles::FindFiles(const char* pattern, bool recursive, int kind) {
    FileList list;
    if (pattern == nullptr) {
        return list;
    }
    std::string text(pattern);
    // "DATA:Attrib\*.lua" splits into the folder "DATA:Attrib", the separator "\" and the name
    // pattern "*.lua", so a hit reads "DATA:Attrib\x.lua".
    size_t lastSeparator = text.find_last_of("/\\");
    SearchRequest request;
    request.recursive = recursive;
    request.kind = kind;
    std::string prefix;
    std::string resolvedFolder;
    // Without a separator the working directory is searched, and the prefix stays empty so that
    // hits are listed relative to it.
    if (lastSeparator == std::string::npos) {
        request.namePattern = text;
        request.separator = '/';
        resolvedFolder = ".";
    } else {
        request.namePattern = text.substr(lastSeparator + 1);
        request.separator = text[lastSeparator];
        std::string folder = text.substr(0, lastSeparator);
        prefix = folder + request.separator;
        if (folder.empty()) {
            resolvedFolder = "/";
        } else if (!ResolvePath(folder.c_str(), resolvedFolder)) {
            return list;
        }
        if (resolvedFolder.empty()) {
            resolvedFolder = "/";
        }
    }
    SearchFolder(std::filesystem::path(resolvedFolder), prefix, request, list);
    // Directory iteration has no defined order, so sorting the finished list is what makes results
    // repeatable.
    list.Sort();
    return list;
}

// The folder is not checked for existence; a mount on a missing one succeeds, and the later
// lookups fail.
bool VirtualFiles::Mount(const char* alias, const char* folder) {
    if (alias == nullptr || folder == nullptr || *folder == '\0') {
        return false;
    }
    std::string name(alias);
    // One trailing colon is removed; with "DATA::" the second remains and the check below refuses
    // it.
    if (!name.empty() && name.back() == ':') {
        name.pop_back();
    }
    if (name.empty() || name.find_first_of("/\\:") != std::string::npos) {
        return false;
    }
    std::string target(folder);
    std::replace(target.begin(), target.end(), '\\', '/');
    while (target.size() > 1 && target.back() == '/') {
        target.pop_back();
    }
    name = UpperCase(name);
    // Replacing the row in place keeps aliases unique, which FindMount and Unmount rely on when
    // they stop at the first match.
    for (MountEntry& entry : MountTable()) {
        if (entry.alias == name) {
            entry.folder = target;
            return true;
        }
    }
    MountTable().push_back(MountEntry{name, target});
    return true;
}

bool VirtualFiles::Unmount(const char* alias) {
    if (alias == nullptr) {
        return false;
    }
    std::string name(alias);
    if (!name.empty() && name.back() == ':') {
        name.pop_back();
    }
    name = UpperCase(name);
    std::vector<MountEntry>& table = MountTable();
    auto found = std::find_if(table.begin(), table.end(),
                              [&](const MountEntry& entry) { return entry.alias == name; });
    if (found == table.end()) {
        return false;
    }
    table.erase(found);
    return true;
}

void VirtualFiles::UnmountAll() {
    MountTable().clear();
}

// ---- PathUtil ------------------------------------------------------------------------

bool PathUtil::AppendPath(char (&out)[MAX_PATH_LENGTH], const char* root, const char* name) {
    // root is copied and the result assembled in joined before out is written, which is what
    // allows out and root to be the same buffer.
    std::string rootText = root != nullptr ? root : "";
    const char* nameText = name != nullptr ? name : "";
    std::string joined;
    if (rootText.empty()) {
        joined = nameText;
    } else if (*nameText == '\0') {
        joined = rootText;
    } else {
        // A name that starts with separators is still placed below root: "DATA:a" and "/b" give
        // "DATA:a/b".
        while (IsSeparator(*nameText)) {
            ++nameText;
        }
        size_t lastSeparator = rootText.find_last_of("/\\");
        char separator = lastSeparator == std::string::npos ? '/' : rootText[lastSeparator];
        joined = rootText;
        if (!IsSeparator(joined.back())) {
            joined += separator;
        }
        joined += nameText;
    }
    // The longest result that fits has 259 characters, leaving one for the NUL.
    if (joined.size() + 1 > MAX_PATH_LENGTH) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, joined.c_str(), joined.size() + 1);
    return true;
}

bool PathUtil::HasExtension(const char* path, const char* extension) {
    if (path == nullptr || extension == nullptr) {
        return false;
    }
    if (*extension == '.') {
        ++extension;
    }
    size_t extensionLength = std::strlen(extension);
    if (extensionLength == 0 || std::strpbrk(extension, "/\\") != nullptr) {
        return false;
    }
    const char* lastPart = path;
    for (const char* cursor = path; *cursor != '\0'; ++cursor) {
        if (IsSeparator(*cursor)) {
            lastPart = cursor + 1;
        }
    }
    size_t partLength = std::strlen(lastPart);
    // At least one character must be left for the dot; this also keeps the pointer computed below
    // from landing before lastPart.
    if (partLength <= extensionLength) {
        return false;
    }
    // For "a.lua" and "lua" the offset is 5 - 3 - 1 = 1, the dot. An extension with a dot inside
    // works too: "tar.gz" fits "a.tar.gz".
    const char* dot = lastPart + partLength - extensionLength - 1;
    return *dot == '.' && EqualIgnoringCase(dot + 1, extension, extensionLength);
}
