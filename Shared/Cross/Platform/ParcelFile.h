// ParcelFile.h: the block container, a stream of tagged, versioned data blocks.
//
// Layout (all integers unsigned 32-bit, little-endian):
//   file header   magic "PRCL" (the bytes 0x50 0x52 0x43 0x4C), format version (1)
//   each block    type id, block version, name length N, payload size S,
//                 then N bytes of name (no NUL) and S bytes of payload
// Blocks follow one another to the end of the stream; they do not nest.
//
// A ParcelFile works over a DataStream it does not own (a file stream or a memory
// stream alike) and treats position 0 of the stream as the start of the container:
// the first block written there is preceded by the file header, the first read there
// reads and checks it (an empty stream reads as an empty container). Elsewhere it
// takes the stream to be positioned at a block boundary.
//
// Writing: WriteDataBlock opens a block, Write appends payload, PopBlock writes the
// block out. The payload is gathered in memory until PopBlock, so the stream need
// not seek. Reading: ReadDataBlock enters the next block when it has the requested
// type and version, Read takes payload bytes, PopBlock skips what is left of it.
// Failures give an invalid BlockHeader of size 0; its GetError and GetLastError tell
// which. They fall in three kinds a caller can tell apart:
//   another block      WrongType, WrongVersion: the block is left where it is, to be
//                      read again (also over a stream that cannot seek: the header
//                      already read is kept in the ParcelFile)
//   end                EndOfContainer
//   damage             BadMagic, BadFormatVersion, Truncated, BadHeader: the same
//                      error again on every later read (ParcelErrorIsDamage)
// plus OutOfMemory, after which the block is left in place as for another block.
// Container files come from strangers: every declared length is checked against what
// the stream still holds before anything is allocated, so a hostile header costs
// nothing, and no std::bad_alloc leaves the reader or the writer.
#ifndef PLATFORM_PARCELFILE_H
#define PLATFORM_PARCELFILE_H

#include <string>
#include <vector>

#include "Platform/DataStream.h"
#include "Platform/PlatformApi.h"

enum class ParcelError {
    None,
    EndOfContainer,   // no block follows
    BadMagic,         // the stream does not start with a container header
    BadFormatVersion, // a container of a format this code does not read
    Truncated,        // a header or payload reaches past the end of the stream
    WrongType,        // the next block has another type id
    WrongVersion,     // the next block has the type id but another version
    BlockOpen,        // a block is already open
    NoBlock,          // no block is open
    WriteFailed,      // the stream took fewer bytes than given
    ValueTooLarge,    // a type id or version does not fit in 32 bits
    BadHeader,        // a block header no writer writes (a name longer than MAX_NAME_LENGTH)
    OutOfMemory,      // memory for a block name or payload could not be had
};

PLATFORM_API const char* ParcelErrorText(ParcelError error);
// True for the errors that mean the container is damaged or cut short (as opposed
// to the end of it, a block of another type or version, or misuse).
PLATFORM_API bool ParcelErrorIsDamage(ParcelError error);

class PLATFORM_API BlockHeader {
public:
    BlockHeader() = default;
    BlockHeader(unsigned long type, unsigned long version, std::string name, unsigned size);
    static BlockHeader Invalid(ParcelError error);

    bool IsValid() const { return m_error == ParcelError::None; }
    ParcelError GetError() const { return m_error; }
    unsigned long GetType() const { return m_type; }
    unsigned long GetVersion() const { return m_version; }
    const char* GetName() const { return m_name.c_str(); }
    unsigned GetSize() const { return m_size; }

private:
    unsigned long m_type = 0;
    unsigned long m_version = 0;
    std::string m_name;
    unsigned m_size = 0;
    ParcelError m_error = ParcelError::NoBlock;
};

class PLATFORM_API ParcelFile {
public:
    static const unsigned FORMAT_VERSION = 1;
    // Blocks with longer names are taken for corruption.
    static const unsigned MAX_NAME_LENGTH = 4096;

    explicit ParcelFile(DataStream& stream);
    ParcelFile(const ParcelFile&) = delete;
    ParcelFile& operator=(const ParcelFile&) = delete;
    // A block still open for writing is written out.
    ~ParcelFile();

    bool WriteDataBlock(unsigned long type, unsigned long version, const char* name);
    // Appends to the open block; returns count, or 0 when no block is open for writing.
    unsigned Write(const void* data, unsigned count);

    BlockHeader ReadDataBlock(unsigned long type, unsigned long version);
    // Up to count bytes of the open block's payload; returns how many.
    unsigned Read(void* buffer, unsigned count);

    // Closes the open block: writes it out, or skips the rest of its payload.
    bool PopBlock();

    ParcelError GetLastError() const { return m_lastError; }
    DataStream& GetStream() const { return m_stream; }

private:
    enum class OpenBlock { None, Writing, Reading };

    bool Fail(ParcelError error);
    BlockHeader Refuse(ParcelError error);
    BlockHeader LeaveInPlace(ParcelError error, unsigned blockStart, const unsigned char* header);
    BlockHeader Damaged(ParcelError error, unsigned rewindTo);
    bool WriteFileHeaderIfAtStart();
    bool ReadFileHeaderIfAtStart();
    bool WriteAll(const void* data, unsigned count);
    bool ReadAll(void* buffer, unsigned count);

    DataStream& m_stream;
    OpenBlock m_open = OpenBlock::None;
    ParcelError m_lastError = ParcelError::None;
    // The block being written.
    unsigned m_writeType = 0;
    unsigned m_writeVersion = 0;
    std::string m_writeName;
    std::vector<char> m_payload;
    // The block being read: payload bytes not yet read, and where the payload ends.
    unsigned m_readRemaining = 0;
    unsigned m_readEnd = 0;
    // A block header read from a stream that could not be rewound, for the next
    // ReadDataBlock (the stream is positioned just after it).
    bool m_haveHeldHeader = false;
    unsigned char m_heldHeader[16] = {};
    // Damage found where the stream could not be rewound: every later read reports it.
    ParcelError m_damage = ParcelError::None;
};

#endif
