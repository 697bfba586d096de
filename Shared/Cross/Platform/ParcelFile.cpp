// ParcelFile.cpp: the block container (see ParcelFile.h for the layout).
//
// Every length read from the stream is checked against what the stream still holds
// before anything is allocated or skipped, so a damaged container ends in an error
// code, never in a huge allocation or a read past the end.
#include "Platform/ParcelFile.h"

#include <algorithm>
#include <cstring>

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
    }
    return "unknown error";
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
    if (!ReadAll(header, sizeof header)) {
        return false;
    }
    if (std::memcmp(header, MAGIC, sizeof MAGIC) != 0) {
        m_stream.SetPos(0);
        return Fail(ParcelError::BadMagic);
    }
    if (GetWord(header + 4) != FORMAT_VERSION) {
        m_stream.SetPos(0);
        return Fail(ParcelError::BadFormatVersion);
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
    m_writeType = static_cast<unsigned>(type);
    m_writeVersion = static_cast<unsigned>(version);
    m_writeName = name != nullptr ? name : "";
    if (m_writeName.size() > MAX_NAME_LENGTH) {
        return Fail(ParcelError::ValueTooLarge);
    }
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
    m_payload.insert(m_payload.end(), bytes, bytes + count);
    return count;
}

BlockHeader ParcelFile::ReadDataBlock(unsigned long type, unsigned long version) {
    if (m_open != OpenBlock::None) {
        Fail(ParcelError::BlockOpen);
        return BlockHeader::Invalid(ParcelError::BlockOpen);
    }
    if (!ReadFileHeaderIfAtStart()) {
        return BlockHeader::Invalid(m_lastError);
    }
    unsigned blockStart = m_stream.GetPos();
    unsigned available = m_stream.GetLen() - blockStart;
    if (available == 0) {
        Fail(ParcelError::EndOfContainer);
        return BlockHeader::Invalid(ParcelError::EndOfContainer);
    }
    unsigned char header[BLOCK_HEADER_SIZE];
    if (available < BLOCK_HEADER_SIZE || !ReadAll(header, sizeof header)) {
        m_stream.SetPos(blockStart);
        Fail(ParcelError::Truncated);
        return BlockHeader::Invalid(ParcelError::Truncated);
    }
    unsigned foundType = GetWord(header);
    unsigned foundVersion = GetWord(header + 4);
    unsigned nameLength = GetWord(header + 8);
    unsigned payloadSize = GetWord(header + 12);
    unsigned afterHeader = available - BLOCK_HEADER_SIZE;
    ParcelError error = ParcelError::None;
    if (nameLength > MAX_NAME_LENGTH || nameLength > afterHeader || payloadSize > afterHeader - nameLength) {
        error = ParcelError::Truncated;
    } else if (foundType != type) {
        error = ParcelError::WrongType;
    } else if (foundVersion != version) {
        error = ParcelError::WrongVersion;
    }
    std::string name(nameLength, '\0');
    if (error == ParcelError::None && nameLength != 0 && !ReadAll(&name[0], nameLength)) {
        error = ParcelError::Truncated;
    }
    if (error != ParcelError::None) {
        m_stream.SetPos(blockStart);
        Fail(error);
        return BlockHeader::Invalid(error);
    }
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
