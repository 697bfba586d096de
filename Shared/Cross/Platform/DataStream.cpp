// DataStream.cpp: memory and file streams, the stream handle and StreamPrintf
// (see DataStream.h).
//
// FileStream keeps its own position and length rather than asking stdio, so that
// GetPos and GetLen are cheap and exact for the 32-bit range the interface promises.
#include "Platform/DataStream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <limits>

// Implements byte streams that share one position rule: Read and Write start at the position and
// advance it by the bytes actually moved, and SetPos refuses to go past the length. The memory
// stream gets its length from its vector, while the file stream tracks position and length itself
// beside a stdio handle. That handle needs a seek when reading and writing alternate, so a flag
// remembers the last direction. StreamPrintf formats text completely first and then hands it to
// any stream in a single Write.
DataStream::~DataStream() = default;

bool DataStream::SetPos(unsigned) {
    return false;
}

// ---- MemoryStream ----------------------------------------------------------------

const char* const MemoryStream::DEFAULT_NAME = "MemoryStream";

MemoryStream::MemoryStream() {
    SetStreamName(DEFAULT_NAME);
    // A reserved byte keeps GetBuffer non-null while the stream is empty.
    m_bytes.reserve(1);
}

MemoryStream::~MemoryStream() = default;

bool MemoryStream::Open(unsigned size, int mode) {
    m_bytes.clear();
    m_position = 0;
    switch (mode) {
    case STREAM_MODE_READ:
        m_bytes.resize(size);
        break;
    case STREAM_MODE_WRITE:
    case STREAM_MODE_READWRITE:
        // Reserving leaves the length at 0, so a Read before the first Write delivers nothing.
        m_bytes.reserve(size);
        break;
    default:
        m_bytes.reserve(1);
        return false;
    }
    m_bytes.reserve(1);
    return true;
}

unsigned MemoryStream::Read(void* buffer, unsigned count) {
    // Cannot wrap below zero, because Open, Write and SetPos keep the position at or below the
    // length. With length 10 and position 8, a request for 5 bytes delivers 2.
    unsigned available = GetLen() - m_position;
    unsigned delivered = std::min(count, available);
    if (delivered != 0) {
        std::memcpy(buffer, m_bytes.data() + m_position, delivered);
        m_position += delivered;
    }
    return delivered;
}

unsigned MemoryStream::Write(const void* data, unsigned count) {
    if (count == 0) {
        return 0;
    }
    // Stay within what GetLen can report.
    unsigned room = std::numeric_limits<unsigned>::max() - m_position;
    unsigned written = std::min(count, room);
    size_t end = static_cast<size_t>(m_position) + written;
    // Only a write past the end grows the buffer: at length 10, writing 5 bytes at position 8
    // gives length 13, while writing them at position 2 leaves it at 10.
    if (end > m_bytes.size()) {
        m_bytes.resize(end);
    }
    std::memcpy(m_bytes.data() + m_position, data, written);
    m_position += written;
    return written;
}

bool MemoryStream::SetPos(unsigned position) {
    if (position > GetLen()) {
        return false;
    }
    m_position = position;
    return true;
}

// ---- FileStream ------------------------------------------------------------------

FileStream::~FileStream() {
    Close();
}

bool FileStream::Open(const char* path, int mode) {
    // Closing first means that every failure below leaves the stream closed, even if it held
    // another file before.
    Close();
    if (path == nullptr) {
        return false;
    }
    const char* openMode = nullptr;
    switch (mode) {
    case STREAM_MODE_READ:
        openMode = "rb";
        break;
    case STREAM_MODE_WRITE:
        openMode = "wb";
        break;
    case STREAM_MODE_READWRITE:
        openMode = "r+b";
        break;
    default:
        return false;
    }
    // fopen happily opens a folder for reading; only regular files are streams.
    struct stat status;
    // Write mode skips this check because its file need not exist yet.
    if (mode != STREAM_MODE_WRITE && (stat(path, &status) != 0 || !S_ISREG(status.st_mode))) {
        return false;
    }
    std::FILE* file = std::fopen(path, openMode);
    if (file == nullptr) {
        return false;
    }
    // Stays 0 for write mode, since "wb" truncates the file.
    unsigned length = 0;
    if (mode != STREAM_MODE_WRITE) {
        if (std::fseek(file, 0, SEEK_END) != 0) {
            std::fclose(file);
            return false;
        }
        long end = std::ftell(file);
        if (end < 0 || static_cast<unsigned long>(end) > std::numeric_limits<unsigned>::max() ||
            std::fseek(file, 0, SEEK_SET) != 0) {
            std::fclose(file);
            return false;
        }
        length = static_cast<unsigned>(end);
    }
    // The members are set only once every check has passed, so the failure paths above need to
    // close just the local file.
    m_file = file;
    m_mode = mode;
    m_position = 0;
    m_length = length;
    m_lastWasWrite = false;
    SetStreamName(path);
    return true;
}

void FileStream::Close() {
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    m_mode = 0;
    m_position = 0;
    m_length = 0;
    m_lastWasWrite = false;
}

unsigned FileStream::Read(void* buffer, unsigned count) {
    if (m_file == nullptr || m_mode == STREAM_MODE_WRITE || count == 0) {
        return 0;
    }
    // The seek goes to the current position, so it moves nothing and only lets stdio switch from
    // writing to reading.
    if (m_lastWasWrite) {
        std::fseek(m_file, static_cast<long>(m_position), SEEK_SET);
        m_lastWasWrite = false;
    }
    size_t delivered = std::fread(buffer, 1, count, m_file);
    m_position += static_cast<unsigned>(delivered);
    return static_cast<unsigned>(delivered);
}

unsigned FileStream::Write(const void* data, unsigned count) {
    if (m_file == nullptr || m_mode == STREAM_MODE_READ || count == 0) {
        return 0;
    }
    // The first Write after Open, Read or SetPos seeks; further writes in a row go straight to
    // fwrite.
    if (!m_lastWasWrite) {
        std::fseek(m_file, static_cast<long>(m_position), SEEK_SET);
        m_lastWasWrite = true;
    }
    unsigned room = std::numeric_limits<unsigned>::max() - m_position;
    size_t written = std::fwrite(data, 1, std::min(count, room), m_file);
    m_position += static_cast<unsigned>(written);
    // Overwriting inside the file keeps the length: at length 100, 10 bytes written at 40 leave it
    // at 100, but written at 95 they make it 105.
    m_length = std::max(m_length, m_position);
    return static_cast<unsigned>(written);
}

bool FileStream::SetPos(unsigned position) {
    if (m_file == nullptr || position > m_length) {
        return false;
    }
    if (std::fseek(m_file, static_cast<long>(position), SEEK_SET) != 0) {
        return false;
    }
    m_position = position;
    // The seek just done also serves a following Read, which then needs none of its own.
    m_lastWasWrite = false;
    return true;
}

// ---- DataStreamHandle and StreamPrintf ---------------------------------------------

DataStreamHandle::~DataStreamHandle() = default;

bool StreamPrintf(DataStream& stream, const char* format, ...) {
    char small[512];
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    // vsnprintf uses up the list it is given, so the first pass takes a copy and the original
    // remains for a second pass.
    va_copy(copy, arguments);
    int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0) {
        va_end(arguments);
        return false;
    }
    bool complete;
    // The length excludes the NUL, so 511 characters still fit here and 512 take the heap path.
    if (static_cast<size_t>(length) < sizeof small) {
        va_end(arguments);
        complete = stream.Write(small, static_cast<unsigned>(length)) == static_cast<unsigned>(length);
    } else {
        std::vector<char> large(static_cast<size_t>(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, arguments);
        va_end(arguments);
        // A short write gives false, though the stream may already have taken part of the text.
        complete = stream.Write(large.data(), static_cast<unsigned>(length)) == static_cast<unsigned>(length);
    }
    return complete;
}
