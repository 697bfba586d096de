// VirtualFiles.h: the virtual file service (streams by path, file types, file
// search, folder aliases) and path helpers.
//
// A virtual path is either "ALIAS:rest", where ALIAS was mounted on a folder of the
// operating system (compared without regard to case), or a path of the operating
// system. Both "/" and "\\" separate the parts of either kind, so a file whose name
// holds a backslash cannot be reached. Under an alias, "." parts are dropped and
// ".." parts climb; a path that would climb above the mount's folder is refused, as
// if nothing were there. Paths of the operating system are used as they are.
//
// Mounts are a naming convenience for the host's own paths; for paths from strangers
// ResolvePathInMount and OpenStreamInMount also refuse links that lead out of a mount.
//
// The mount table is process-wide and unguarded: mount before other threads use the
// service. Letter case of file names is the operating system's.
#ifndef PLATFORM_VIRTUALFILES_H
#define PLATFORM_VIRTUALFILES_H

#include <string>
#include <vector>

#include "Platform/DataStream.h"
#include "Platform/PlatformApi.h"

// File types reported by GetFileType.
const int FILE_TYPE_NONE = 0;
const int FILE_TYPE_FILE = 1;
const int FILE_TYPE_FOLDER = 2;

// Search kinds of FindFiles: what the list holds.
const int FIND_KIND_FOLDERS = 1;
const int FIND_KIND_FILES = 2;
const int FIND_KIND_ALL = 3;

// The result of a search: full paths in ascending byte order.
class PLATFORM_API FileList {
public:
    unsigned GetCount() const { return static_cast<unsigned>(m_paths.size()); }
    // Null for an index past the end.
    const char* GetFullPathAt(unsigned index) const;

    void Add(std::string path) { m_paths.push_back(std::move(path)); }
    void Sort();

private:
    std::vector<std::string> m_paths;
};

class PLATFORM_API VirtualFiles {
public:
    // Mode 1 reads an existing file, 2 creates or truncates one and writes it, 3
    // reads and writes an existing one. An empty handle when the path cannot be
    // opened. The stream is named with the path as given.
    static DataStreamHandle OpenStream(const char* path, int mode);

    // FILE_TYPE_FILE, FILE_TYPE_FOLDER or FILE_TYPE_NONE (also for refused paths).
    static int GetFileType(const char* path);

    // pattern is a folder, one separator and a name pattern ("DATA:Attrib\\*.*");
    // the name pattern may use * and ? and is matched without regard to case, "*.*"
    // matching every name. recursive also searches every subfolder (symbolic links
    // to folders are listed but not entered). Each full path is the folder exactly
    // as given, the separator the pattern used, and the path below it with that same
    // separator. A folder that does not exist gives an empty list.
    static FileList FindFiles(const char* pattern, bool recursive, int kind);

    // Maps "ALIAS:" (a trailing colon on alias is optional) to folder, replacing an
    // earlier mount of the same alias. False when the alias is empty or holds a
    // separator or a colon, or when folder is empty.
    static bool Mount(const char* alias, const char* folder);
    static bool Unmount(const char* alias);
    static void UnmountAll();

    // The operating system's path for a virtual path; false when the path is refused
    // (it climbs above its mount's folder, or it is null).
    static bool ResolvePath(const char* path, std::string& resolved);

    // The confined forms, for paths that come from files and scripts the host does not
    // trust. A path is accepted only when it is "ALIAS:rest" under a mounted alias and
    // the file it names lies inside the mount's folder once every symbolic link on the
    // way has been followed: a link inside the mount that leads out of it, a path of
    // the operating system and a path that climbs above the mount are all refused, as
    // if nothing were there. resolved is then the path with every link resolved, which
    // is what OpenStreamInMount opens. (The check and the opening are two steps: a
    // tree that someone else changes at the same moment is not guarded against.)
    static bool ResolvePathInMount(const char* path, std::string& resolved);
    static DataStreamHandle OpenStreamInMount(const char* path, int mode);
};

namespace PathUtil {

const unsigned MAX_PATH_LENGTH = 260;

// Joins root and name with one separator: the last one root uses, or "/" when root
// has none; separators already at the join are not doubled. An empty root gives
// name. False, with out empty, when the result and its NUL do not fit. out may be
// the same buffer as root.
PLATFORM_API bool AppendPath(char (&out)[MAX_PATH_LENGTH], const char* root, const char* name);

// Whether the path's last part ends with "." and extension (given without its dot),
// compared without regard to case.
PLATFORM_API bool HasExtension(const char* path, const char* extension);

} // namespace PathUtil

#endif
