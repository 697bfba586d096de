// ParcelFile.cpp: the block container (see ParcelFile.h for the layout).
//
// Every length read from the stream is checked against what the stream still holds
// before anything is allocated or skipped, so a damaged container ends in an error
// code, never in a huge allocation or a read past the end. Reading never relies on
// SetPos succeeding: what could not be given back to the stream is either kept (a
// block header) or turns the container into a damaged one for good.
#include "Platform/ParcelFile.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

const unsigned char MAGIC[4] = {'P', 'R', 'C', 'L'};
const unsigned FILE_HEADER_SIZE = 8;
const unsigned BLOCK_HEADER_SIZE = 16;
const unsigned long MAX_FIELD = 0xFFFFFFFFul;

void PutWord(unsigned char* out, unsigned value) {
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value >> 16);
    out[3] = static_cast<unsigned char>(value >> 24);
}

unsigned GetWord(const unsigned char* in) {
    return static_cast<unsigned>(in[0]) | static_cast<unsigned>(in[1]) << 8 |
           static_cast<unsigned>(in[2]) << 16 | static_cast<unsigned>(in[3]) << 24;
}

} // namespace

const char* ParcelErrorText(ParcelError error) {
    switch (error) {
    case ParcelError::None:
        return "no error";
    case ParcelError::EndOfContainer:
        return "end of container";
    case ParcelError::BadMagic:
        return "not a parcel container";
    case ParcelError::BadFormatVersion:
        return "unknown parcel format version";
    case ParcelError::Truncated:
        return "truncated container";
    case ParcelError::WrongType:
        return "block of another type";
    case ParcelError::WrongVersion:
        return "block of another version";
    case ParcelError::BlockOpen:
        return "a block is already open";
    case ParcelError::NoBlock:
        return "no block is open";
    case ParcelError::WriteFailed:
        return "write failed";
    case ParcelError::ValueTooLarge:
        return "type id or version too large";
    case ParcelError::BadHeader:
        return "damaged block header";
    case ParcelError::OutOfMemory:
        return "not enough memory";
    }
    return "unknown error";
}

bool ParcelErrorIsDamage(ParcelError error) {
    switch (error) {
    case ParcelError::BadMagic:
    case ParcelError::BadFormatVersion:
    case ParcelError::Truncated:
    case ParcelError::BadHeader:
        return true;
    default:
        return false;
    }
}

BlockHeader::BlockHeader(unsigned long type, unsigned long version, std::string name, unsigned size)
    : m_type(type), m_version(version), m_name(std::move(name)), m_size(size), m_error(ParcelError::None) {}

BlockHeader BlockHeader::Invalid(ParcelError error) {
    BlockHeader header;
    header.m_error = error;
    return header;
}

ParcelFile::ParcelFile(DataStream& stream) : m_stream(stream) {}

ParcelFile::~ParcelFile() {
    if (m_open == OpenBlock::Writing) {
        PopBlock();
    }
}

bool ParcelFile::Fail(ParcelError error) {
    m_lastError = error;
    return false;
}

BlockHeader ParcelFile::Refuse(ParcelError error) {
    Fail(error);
    return BlockHeader::Invalid(error);
}

// A block not entered (another type or version, or no memory for its name): put its
// header back, or keep it when the stream cannot seek. Nothing after the header has
// been read at this point.
BlockHeader ParcelFile::LeaveInPlace(ParcelError error, unsigned blockStart, const unsigned char* header) {
    if (!m_haveHeldHeader && !m_stream.SetPos(blockStart)) {
        std::memcpy(m_heldHeader, header, BLOCK_HEADER_SIZE);
        m_haveHeldHeader = true;
    }
    return Refuse(error);
}

// Damage: rewind so that the next read meets it again, or remember it when the
// stream cannot seek, so that what follows is never taken for a block.
BlockHeader ParcelFile::Damaged(ParcelError error, unsigned rewindTo) {
    // A held header means the stream was already found unable to go back.
    if (m_haveHeldHeader || !m_stream.SetPos(rewindTo)) {
        m_damage = error;
    }
    m_haveHeldHeader = false;
    return Refuse(error);
}

bool ParcelFile::WriteAll(const void* data, unsigned count) {
    return m_stream.Write(data, count) == count || Fail(ParcelError::WriteFailed);
}

bool ParcelFile::ReadAll(void* buffer, unsigned count) {
    return m_stream.Read(buffer, count) == count || Fail(ParcelError::Truncated);
}

bool ParcelFile::WriteFileHeaderIfAtStart() {
    if (m_stream.GetPos() != 0) {
        return true;
    }
    unsigned char header[FILE_HEADER_SIZE];
    std::memcpy(header, MAGIC, sizeof MAGIC);
    PutWord(header + 4, FORMAT_VERSION);
    return WriteAll(header, sizeof header);
}

bool ParcelFile::ReadFileHeaderIfAtStart() {
    if (m_stream.GetPos() != 0) {
        return true;
    }
    // The header is written with the first block, so an empty stream is an empty
    // container.
    if (m_stream.GetLen() == 0) {
        return Fail(ParcelError::EndOfContainer);
    }
    if (m_stream.GetLen() < FILE_HEADER_SIZE) {
        return Fail(ParcelError::Truncated);
    }
    unsigned char header[FILE_HEADER_SIZE];
    ParcelError error = ParcelError::None;
    if (!ReadAll(header, sizeof header)) {
        error = ParcelError::Truncated;
    } else if (std::memcmp(header, MAGIC, sizeof MAGIC) != 0) {
        error = ParcelError::BadMagic;
    } else if (GetWord(header + 4) != FORMAT_VERSION) {
        error = ParcelError::BadFormatVersion;
    }
    if (error != ParcelError::None) {
        Damaged(error, 0);
        return false;
    }
    return true;
}

bool ParcelFile::WriteDataBlock(unsigned long type, unsigned long version, const char* name) {
    if (m_open != OpenBlock::None) {
        return Fail(ParcelError::BlockOpen);
    }
    if (type > MAX_FIELD || version > MAX_FIELD) {
        return Fail(ParcelError::ValueTooLarge);
    }
    const char* text = name != nullptr ? name : "";
    if (std::strlen(text) > MAX_NAME_LENGTH) {
        return Fail(ParcelError::ValueTooLarge);
    }
    try {
        m_writeName = text;
    } catch (const std::bad_alloc&) {
        return Fail(ParcelError::OutOfMemory);
    }
    m_writeType = static_cast<unsigned>(type);
    m_writeVersion = static_cast<unsigned>(version);
    m_payload.clear();
    m_open = OpenBlock::Writing;
    m_lastError = ParcelError::None;
    return true;
}

unsigned ParcelFile::Write(const void* data, unsigned count) {
    if (m_open != OpenBlock::Writing) {
        Fail(ParcelError::NoBlock);
        return 0;
    }
    const char* bytes = static_cast<const char*>(data);
    try {
        m_payload.insert(m_payload.end(), bytes, bytes + count);
    } catch (const std::bad_alloc&) {
        // The block stays open with what it had; the caller learns of the loss here.
        Fail(ParcelError::OutOfMemory);
        return 0;
    }
    return count;
}

BlockHeader ParcelFile::ReadDataBlock(unsigned long type, unsigned long version) {
    if (m_open != OpenBlock::None) {
        return Refuse(ParcelError::BlockOpen);
    }
    if (m_damage != ParcelError::None) {
        return Refuse(m_damage);
    }
    unsigned char header[BLOCK_HEADER_SIZE];
    unsigned blockStart = 0;
    if (m_haveHeldHeader) {
        std::memcpy(header, m_heldHeader, sizeof header);
    } else {
        if (!ReadFileHeaderIfAtStart()) {
            return BlockHeader::Invalid(m_lastError);
        }
        blockStart = m_stream.GetPos();
        unsigned length = m_stream.GetLen();
        if (blockStart >= length) {
            return Refuse(ParcelError::EndOfContainer);
        }
        if (length - blockStart < BLOCK_HEADER_SIZE) {
            return Damaged(ParcelError::Truncated, blockStart);
        }
        if (!ReadAll(header, sizeof header)) {
            return Damaged(ParcelError::Truncated, blockStart);
        }
    }
    unsigned foundType = GetWord(header);
    unsigned foundVersion = GetWord(header + 4);
    unsigned nameLength = GetWord(header + 8);
    unsigned payloadSize = GetWord(header + 12);
    unsigned afterHeader = m_stream.GetLen() - std::min(m_stream.GetPos(), m_stream.GetLen());

    // Damage first, whatever the type: a caller looking for another block must not
    // be told to go on reading a container that cannot be read.
    if (nameLength > afterHeader || payloadSize > afterHeader - nameLength) {
        return Damaged(ParcelError::Truncated, blockStart);
    }
    if (nameLength > MAX_NAME_LENGTH) {
        return Damaged(ParcelError::BadHeader, blockStart);
    }
    if (foundType != type) {
        return LeaveInPlace(ParcelError::WrongType, blockStart, header);
    }
    if (foundVersion != version) {
        return LeaveInPlace(ParcelError::WrongVersion, blockStart, header);
    }
    std::string name;
    try {
        name.resize(nameLength);
    } catch (const std::bad_alloc&) {
        return LeaveInPlace(ParcelError::OutOfMemory, blockStart, header);
    }
    if (nameLength != 0 && !ReadAll(&name[0], nameLength)) {
        return Damaged(ParcelError::Truncated, blockStart);
    }
    m_haveHeldHeader = false;
    m_open = OpenBlock::Reading;
    m_readRemaining = payloadSize;
    m_readEnd = m_stream.GetPos() + payloadSize;
    m_lastError = ParcelError::None;
    return BlockHeader(foundType, foundVersion, std::move(name), payloadSize);
}

unsigned ParcelFile::Read(void* buffer, unsigned count) {
    if (m_open != OpenBlock::Reading) {
        Fail(ParcelError::NoBlock);
        return 0;
    }
    unsigned wanted = std::min(count, m_readRemaining);
    if (wanted == 0) {
        return 0;
    }
    unsigned delivered = m_stream.Read(buffer, wanted);
    m_readRemaining -= delivered;
    if (delivered < wanted) {
        Fail(ParcelError::Truncated);
    }
    return delivered;
}

bool ParcelFile::PopBlock() {
    switch (m_open) {
    case OpenBlock::None:
        return Fail(ParcelError::NoBlock);
    case OpenBlock::Reading:
        m_open = OpenBlock::None;
        if (m_readRemaining != 0 && !m_stream.SetPos(m_readEnd)) {
            // A stream that cannot seek is skipped by reading.
            char scratch[4096];
            while (m_readRemaining != 0) {
                unsigned delivered =
                    m_stream.Read(scratch, std::min<unsigned>(m_readRemaining, sizeof scratch));
                if (delivered == 0) {
                    m_readRemaining = 0;
                    return Fail(ParcelError::Truncated);
                }
                m_readRemaining -= delivered;
            }
        }
        m_readRemaining = 0;
        return true;
    case OpenBlock::Writing:
        break;
    }
    m_open = OpenBlock::None;
    if (m_payload.size() > MAX_FIELD) {
        m_payload.clear();
        return Fail(ParcelError::ValueTooLarge);
    }
    unsigned char header[BLOCK_HEADER_SIZE];
    PutWord(header, m_writeType);
    PutWord(header + 4, m_writeVersion);
    PutWord(header + 8, static_cast<unsigned>(m_writeName.size()));
    PutWord(header + 12, static_cast<unsigned>(m_payload.size()));
    bool written = WriteFileHeaderIfAtStart() && WriteAll(header, sizeof header) &&
                   WriteAll(m_writeName.data(), static_cast<unsigned>(m_writeName.size())) &&
                   WriteAll(m_payload.data(), static_cast<unsigned>(m_payload.size()));
    m_payload.clear();
    m_payload.shrink_to_fit();
    return written;
}
