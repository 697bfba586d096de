// DataStream.h: byte streams over files and memory, their owning handle, and
// printf-style output to a stream.
//
// A stream has a position and a length; Read and Write work at the position and
// move it. Positions and lengths are 32-bit: streams of 4 GiB or more are not
// supported. MemoryStream keeps its bytes in one contiguous buffer that the caller
// may read and fill directly. FileStream is a file of the operating system; hosts
// normally get one from VirtualFiles::OpenStream rather than constructing it.
// Streams are not thread-safe and cannot be copied.
#ifndef PLATFORM_DATASTREAM_H
#define PLATFORM_DATASTREAM_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Platform/PlatformApi.h"

// Stream modes, for MemoryStream::Open, FileStream::Open and VirtualFiles::OpenStream.
const int STREAM_MODE_READ = 1;
const int STREAM_MODE_WRITE = 2;
const int STREAM_MODE_READWRITE = 3;

class PLATFORM_API DataStream {
public:
    DataStream() = default;
    virtual ~DataStream();
    DataStream(const DataStream&) = delete;
    DataStream& operator=(const DataStream&) = delete;

    // Copies up to count bytes from the position into buffer; returns how many (0 at
    // the end or on failure).
    virtual unsigned Read(void* buffer, unsigned count) = 0;
    // Writes count bytes at the position, overwriting or extending; returns how many
    // were written.
    virtual unsigned Write(const void* data, unsigned count) = 0;
    virtual unsigned GetPos() const = 0;
    virtual unsigned GetLen() const = 0;
    // Moves the position (at most to the length). Streams that cannot seek keep the
    // default, which refuses.
    virtual bool SetPos(unsigned position);

    const char* GetStreamName() const { return m_name.c_str(); }
    void SetStreamName(const char* name) { m_name = name != nullptr ? name : ""; }

private:
    std::string m_name;
};

// A stream over one growable buffer. Modes of Open:
//   1 (read)       length size, position 0, bytes zero until the caller fills them
//                  through GetBuffer
//   2 (write)      empty, position 0, room for size bytes before it first grows
//   3 (read-write) as 2; written and then read back after SetPos
// Every mode may be read and written; the modes differ only in the initial length.
// A stream that was never opened is an empty one, as after Open(0, 3).
class PLATFORM_API MemoryStream : public DataStream {
public:
    // The name of a stream that nobody named.
    static const char* const DEFAULT_NAME;

    MemoryStream();
    ~MemoryStream() override;

    // Discards the contents and starts anew; false for an unknown mode (the stream
    // is then empty).
    bool Open(unsigned size, int mode);

    unsigned Read(void* buffer, unsigned count) override;
    unsigned Write(const void* data, unsigned count) override;
    unsigned GetPos() const override { return m_position; }
    unsigned GetLen() const override { return static_cast<unsigned>(m_bytes.size()); }
    bool SetPos(unsigned position) override;

    // Exactly GetLen() bytes; never null. Valid until the next Write or Open.
    char* GetBuffer() { return m_bytes.data(); }
    const char* GetBuffer() const { return m_bytes.data(); }

private:
    std::vector<char> m_bytes;
    unsigned m_position = 0;
};

// A file of the operating system. The name of the stream is the path it was opened
// with, until SetStreamName changes it.
class PLATFORM_API FileStream : public DataStream {
public:
    FileStream() = default;
    ~FileStream() override;

    // Mode 1 reads an existing regular file; 2 creates or truncates one for writing;
    // 3 opens an existing one for reading and writing. False when the file cannot be
    // opened (the stream is then closed).
    bool Open(const char* path, int mode);
    void Close();
    bool IsOpen() const { return m_file != nullptr; }

    unsigned Read(void* buffer, unsigned count) override;
    unsigned Write(const void* data, unsigned count) override;
    unsigned GetPos() const override { return m_position; }
    unsigned GetLen() const override { return m_length; }
    bool SetPos(unsigned position) override;

private:
    std::FILE* m_file = nullptr;
    int m_mode = 0;
    unsigned m_position = 0;
    unsigned m_length = 0;
    // stdio requires a seek between a write and a following read.
    bool m_lastWasWrite = false;
};

// Sole owner of a stream, or of none. Destroying the handle deletes the stream.
// Moving leaves the source empty; Release takes the stream out and leaves the handle
// empty. Release works on a constant handle as well: holders that receive the handle
// by constant reference take the stream over that way.
class PLATFORM_API DataStreamHandle {
public:
    DataStreamHandle() = default;
    explicit DataStreamHandle(DataStream* stream) : m_stream(stream) {}
    explicit DataStreamHandle(std::unique_ptr<DataStream> stream) : m_stream(std::move(stream)) {}
    DataStreamHandle(DataStreamHandle&& other) noexcept = default;
    DataStreamHandle& operator=(DataStreamHandle&& other) noexcept = default;
    DataStreamHandle(const DataStreamHandle&) = delete;
    DataStreamHandle& operator=(const DataStreamHandle&) = delete;
    ~DataStreamHandle();

    DataStream* Get() const { return m_stream.get(); }
    DataStream* operator->() const { return m_stream.get(); }
    DataStream& operator*() const { return *m_stream; }
    bool IsValid() const { return m_stream != nullptr; }
    explicit operator bool() const { return m_stream != nullptr; }

    // The stream, now the caller's to delete; the handle holds none afterwards.
    DataStream* Release() const { return m_stream.release(); }
    // Deletes the stream held, if any, and holds stream instead.
    void Reset(DataStream* stream = nullptr) { m_stream.reset(stream); }

private:
    mutable std::unique_ptr<DataStream> m_stream;
};

// printf-style write of the formatted characters (no NUL), however long. True when
// the stream took all of them.
PLATFORM_API bool StreamPrintf(DataStream& stream, const char* format, ...) PLATFORM_PRINTF_FORMAT(2, 3);

#endif
