// ParcelFileTest.cpp: blocks written to a container come back with their type,
// version, name and payload over memory and file streams; the byte layout is the
// documented one; other types and versions, bad magic and every truncation are
// reported as invalid headers, never read past the end; hostile lengths allocate
// nothing large; a stream that cannot seek loses no block; exhausted memory is an
// error code, not an exception.
#include "Platform/ParcelFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AllocationCeiling.h"
#include "Platform/VirtualFiles.h"
#include "TempFolder.h"

namespace {

// The letters are read from the high byte down. The container stores numbers low byte first, so
// this type appears there as 52 54 53 4F, which the layout test spells out.
const unsigned long CONFIG_TYPE = 0x4F535452; // "OSTR"
const unsigned long OTHER_TYPE = 0x54455854;

// Leaves the container closed and ready for the next block. The ASSERT macros return only from
// this helper, so a failure here is recorded but the calling test carries on.
void WriteBlock(ParcelFile& file, unsigned long type, unsigned long version, const char* name,
                const std::string& payload) {
    ASSERT_TRUE(file.WriteDataBlock(type, version, name));
    // In two pieces, as a writer that streams its payload would.
    size_t half = payload.size() / 2;
    // A payload of 7 bytes goes out as 3 and then 4, so the size in the stored header has to be
    // the sum of the writes, not the length of the last one.
    EXPECT_EQ(file.Write(payload.data(), static_cast<unsigned>(half)), half);
    EXPECT_EQ(file.Write(payload.data() + half, static_cast<unsigned>(payload.size() - half)),
              payload.size() - half);
    ASSERT_TRUE(file.PopBlock());
}

// Call it while the block of this header is open and before any payload has been read, because it
// asks for the full size at once. The block stays open, so the caller still has to pop it.
std::string ReadPayload(ParcelFile& file, const BlockHeader& header) {
    std::string payload(header.GetSize(), '\0');
    EXPECT_EQ(file.Read(&payload[0], header.GetSize()), header.GetSize());
    return payload;
}

// A memory stream holding a container of two blocks.
void WriteTwoBlocks(MemoryStream& stream) {
    // 4096 is room, not content. The length afterwards is what was written: 8 + 16 + 13 + 7 = 44
    // bytes up to the end of the first block, then 16 + 300, so 360. The position is left at the
    // end, so a reader must rewind first.
    ASSERT_TRUE(stream.Open(4096, STREAM_MODE_WRITE));
    ParcelFile file(stream);
    WriteBlock(file, CONFIG_TYPE, 1, "Ostrel Parcel", "x = 1\n\n");
    WriteBlock(file, OTHER_TYPE, 3, "", std::string(300, 'p'));
}

TEST(ParcelFileTest, BlocksComeBackInOrderOverAMemoryStream) {
    MemoryStream stream;
    WriteTwoBlocks(stream);
    ASSERT_TRUE(stream.SetPos(0));

    ParcelFile file(stream);
    BlockHeader first = file.ReadDataBlock(CONFIG_TYPE, 1);
    ASSERT_TRUE(first.IsValid()) << ParcelErrorText(first.GetError());
    EXPECT_EQ(first.GetType(), CONFIG_TYPE);
    EXPECT_EQ(first.GetVersion(), 1u);
    EXPECT_STREQ(first.GetName(), "Ostrel Parcel");
    EXPECT_EQ(first.GetSize(), 7u);
    EXPECT_EQ(ReadPayload(file, first), "x = 1\n\n");
    char extra;
    // With all 7 bytes taken, a read gives 0 instead of running on into the header of the second
    // block.
    EXPECT_EQ(file.Read(&extra, 1), 0u);
    EXPECT_TRUE(file.PopBlock());

    BlockHeader second = file.ReadDataBlock(OTHER_TYPE, 3);
    ASSERT_TRUE(second.IsValid());
    EXPECT_STREQ(second.GetName(), "");
    EXPECT_EQ(ReadPayload(file, second), std::string(300, 'p'));
    EXPECT_TRUE(file.PopBlock());

    BlockHeader end = file.ReadDataBlock(CONFIG_TYPE, 1);
    EXPECT_FALSE(end.IsValid());
    EXPECT_EQ(end.GetSize(), 0u);
    EXPECT_EQ(end.GetError(), ParcelError::EndOfContainer);
    EXPECT_EQ(file.GetLastError(), ParcelError::EndOfContainer);
}

TEST(ParcelFileTest, LayoutIsTheDocumentedOne) {
    MemoryStream stream;
    ASSERT_TRUE(stream.Open(64, STREAM_MODE_WRITE));
    ParcelFile file(stream);
    WriteBlock(file, CONFIG_TYPE, 1, "Ab", "xyz");
    // Raw bytes are compared because a writer and a reader that shared a mistake, such as two
    // swapped fields, would still agree in the round-trip tests. The name carries no terminating
    // NUL: its length field alone says where the payload starts.
    const unsigned char expected[] = {
        'P',  'R',  'C',  'L',  1,   0, 0, 0, // magic, format version
        0x52, 0x54, 0x53, 0x4F, 1,   0, 0, 0, // type id, block version
        2,    0,    0,    0,    3,   0, 0, 0, // name length, payload size
        'A',  'b',  'x',  'y',  'z',          // name, payload
    };
    ASSERT_EQ(stream.GetLen(), sizeof expected);
    EXPECT_EQ(std::memcmp(stream.GetBuffer(), expected, sizeof expected), 0);
}

TEST(ParcelFileTest, PartlyReadBlockIsSkippedByPopBlock) {
    MemoryStream stream;
    WriteTwoBlocks(stream);
    ASSERT_TRUE(stream.SetPos(0));
    ParcelFile file(stream);
    BlockHeader first = file.ReadDataBlock(CONFIG_TYPE, 1);
    ASSERT_TRUE(first.IsValid());
    char two[2];
    EXPECT_EQ(file.Read(two, 2), 2u);
    // Only 2 of the 7 payload bytes were read, so the pop has to pass over the other 5. Otherwise
    // payload bytes would be taken for the next block header.
    EXPECT_TRUE(file.PopBlock());
    EXPECT_TRUE(file.ReadDataBlock(OTHER_TYPE, 3).IsValid());
}

TEST(ParcelFileTest, OtherTypeOrVersionIsReportedAndLeftInPlace) {
    MemoryStream stream;
    WriteTwoBlocks(stream);
    ASSERT_TRUE(stream.SetPos(0));
    ParcelFile file(stream);

    BlockHeader wrongType = file.ReadDataBlock(OTHER_TYPE, 1);
    EXPECT_FALSE(wrongType.IsValid());
    EXPECT_EQ(wrongType.GetError(), ParcelError::WrongType);
    EXPECT_EQ(wrongType.GetSize(), 0u);
    BlockHeader wrongVersion = file.ReadDataBlock(CONFIG_TYPE, 2);
    EXPECT_EQ(wrongVersion.GetError(), ParcelError::WrongVersion);
    EXPECT_EQ(wrongVersion.GetSize(), 0u);
    // Nothing was entered, so nothing can be read and nothing popped.
    char byte;
    EXPECT_EQ(file.Read(&byte, 1), 0u);
    EXPECT_FALSE(file.PopBlock());

    BlockHeader right = file.ReadDataBlock(CONFIG_TYPE, 1);
    ASSERT_TRUE(right.IsValid());
    EXPECT_EQ(ReadPayload(file, right), "x = 1\n\n");
}

TEST(ParcelFileTest, BadMagicIsReported) {
    MemoryStream stream;
    ASSERT_TRUE(stream.Open(0, STREAM_MODE_READWRITE));
    StreamPrintf(stream, "GameData = {}\n-- not a container\n");
    ASSERT_TRUE(stream.SetPos(0));
    ParcelFile file(stream);
    BlockHeader header = file.ReadDataBlock(CONFIG_TYPE, 1);
    EXPECT_FALSE(header.IsValid());
    EXPECT_EQ(header.GetError(), ParcelError::BadMagic);
    EXPECT_EQ(header.GetSize(), 0u);
}

TEST(ParcelFileTest, EveryTruncationIsReportedNeverReadPastTheEnd) {
    MemoryStream whole;
    WriteTwoBlocks(whole);
    const unsigned fileHeader = 8;
    const unsigned firstBlockEnd = fileHeader + 16 + 13 + 7;
    for (unsigned length = 0; length < whole.GetLen(); ++length) {
        MemoryStream cut;
        ASSERT_TRUE(cut.Open(length, STREAM_MODE_READ));
        std::memcpy(cut.GetBuffer(), whole.GetBuffer(), length);
        ParcelFile file(cut);
        BlockHeader first = file.ReadDataBlock(CONFIG_TYPE, 1);
        BlockHeader second;
        if (first.IsValid()) {
            EXPECT_EQ(ReadPayload(file, first), "x = 1\n\n");
            EXPECT_TRUE(file.PopBlock());
            second = file.ReadDataBlock(OTHER_TYPE, 3);
        }
        ParcelError expected = ParcelError::Truncated;
        // A cut is a clean end only where no further block has been started: nothing at all, the
        // file header alone, or the first block complete. At 43 the first block lacks one byte and
        // at 45 the second block header has only one, so both are Truncated.
        if (length == 0 || length == fileHeader || length == firstBlockEnd) {
            expected = ParcelError::EndOfContainer;
        }
        const BlockHeader& failed = first.IsValid() ? second : first;
        EXPECT_FALSE(failed.IsValid()) << "length " << length;
        EXPECT_EQ(failed.GetError(), expected) << "length " << length;
        EXPECT_EQ(failed.GetSize(), 0u) << "length " << length;
        // At 43 bytes the header and name are complete and the payload is one byte short, yet
        // ReadDataBlock already refuses the block, before a caller has sized a buffer from it.
        EXPECT_EQ(first.IsValid(), length >= firstBlockEnd) << "length " << length;
    }
}

TEST(ParcelFileTest, MisuseIsRefused) {
    MemoryStream stream;
    ParcelFile file(stream);
    EXPECT_EQ(file.Write("x", 1), 0u);
    EXPECT_EQ(file.GetLastError(), ParcelError::NoBlock);
    EXPECT_FALSE(file.PopBlock());
    // The type field has four bytes and this value needs 33 bits. The case depends on an unsigned
    // long wider than 32 bits.
    EXPECT_FALSE(file.WriteDataBlock(0x100000000ul, 1, "too wide"));
    EXPECT_EQ(file.GetLastError(), ParcelError::ValueTooLarge);
    ASSERT_TRUE(file.WriteDataBlock(CONFIG_TYPE, 1, "first"));
    EXPECT_FALSE(file.WriteDataBlock(CONFIG_TYPE, 1, "nested"));
    EXPECT_EQ(file.GetLastError(), ParcelError::BlockOpen);
    EXPECT_TRUE(file.PopBlock());
    // The file header, one block header and the name "first": the refused calls have left no bytes
    // behind.
    EXPECT_EQ(stream.GetLen(), 8u + 16u + 5u);
}

TEST(ParcelFileTest, WorksOverAFileOnDisk) {
    TempFolder folder;
    ASSERT_TRUE(VirtualFiles::Mount("SAVE", folder.Path().c_str()));
    {
        DataStreamHandle out = VirtualFiles::OpenStream("SAVE:state.parcel", STREAM_MODE_WRITE);
        ASSERT_TRUE(out);
        // Declared after the handle, so it is destroyed first, and the block still open is written
        // while the stream exists. The scope must end before the file is opened for reading.
        ParcelFile file(*out);
        WriteBlock(file, CONFIG_TYPE, 1, "Ostrel Parcel", "x = 1\n\n");
        // Left open on purpose: destroying the container writes the block out.
        ASSERT_TRUE(file.WriteDataBlock(CONFIG_TYPE, 1, "Ostrel Parcel"));
        file.Write("\n", 1);
    }
    DataStreamHandle in = VirtualFiles::OpenStream("SAVE:state.parcel", STREAM_MODE_READ);
    ASSERT_TRUE(in);
    ParcelFile file(*in);
    for (const char* payload : {"x = 1\n\n", "\n"}) {
        BlockHeader header = file.ReadDataBlock(CONFIG_TYPE, 1);
        ASSERT_TRUE(header.IsValid()) << ParcelErrorText(header.GetError());
        EXPECT_STREQ(header.GetName(), "Ostrel Parcel");
        EXPECT_EQ(ReadPayload(file, header), payload);
        EXPECT_TRUE(file.PopBlock());
    }
    EXPECT_EQ(file.ReadDataBlock(CONFIG_TYPE, 1).GetError(), ParcelError::EndOfContainer);
    VirtualFiles::UnmountAll();
}

// A stream that reads forward only, as a pipe or a network stream would: SetPos
// refuses, so nothing read can be read again.
class ForwardOnlyStream : public DataStream {
public:
    // Keeps only a reference, so the memory stream must outlive this object. Reading, writing,
    // position and length are passed on; SetPos is not, which leaves the base class's refusal in
    // force.
    explicit ForwardOnlyStream(MemoryStream& inner) : m_inner(inner) {}
    unsigned Read(void* buffer, unsigned count) override { return m_inner.Read(buffer, count); }
    unsigned Write(const void* data, unsigned count) override { return m_inner.Write(data, count); }
    unsigned GetPos() const override { return m_inner.GetPos(); }
    unsigned GetLen() const override { return m_inner.GetLen(); }

private:
    MemoryStream& m_inner;
};

// Opened for reading with a size, the stream has just that length and stands at its start, so no
// SetPos is needed after the copy.
void Fill(MemoryStream& stream, const std::vector<unsigned char>& bytes) {
    ASSERT_TRUE(stream.Open(static_cast<unsigned>(bytes.size()), STREAM_MODE_READ));
    std::memcpy(stream.GetBuffer(), bytes.data(), bytes.size());
}

// Lays each number out low byte first, whatever the byte order of the host: 0x4C435250 becomes 50
// 52 43 4C.
std::vector<unsigned char> Words(std::initializer_list<unsigned> words) {
    std::vector<unsigned char> bytes;
    for (unsigned word : words) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<unsigned char>(word >> shift));
        }
    }
    return bytes;
}

TEST(ParcelFileTest, HostileLengthsAreRefusedBeforeAnythingIsAllocated) {
    const unsigned MAGIC_WORD = 0x4C435250; // "PRCL" read little-endian
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        ParcelError expected;
    };
    // The six words are magic, format version, type, block version, name length and payload size.
    // All the bytes of the name are supplied, so the limit alone can be the reason for the
    // refusal.
    std::vector<unsigned char> longName = Words({MAGIC_WORD, 1, 1, 1, ParcelFile::MAX_NAME_LENGTH + 1, 0});
    longName.resize(longName.size() + ParcelFile::MAX_NAME_LENGTH + 1, 'n');
    // Stated lengths have to be checked against what the stream still holds. In the wrap-around
    // case 0x80000000 + 0x80000000 is 0 in 32 bits, so a sum taken that way would pass for an
    // empty block.
    const Case cases[] = {
        // The 24 bytes 50 52 43 4C 01 00 00 00 01 00 00 00 01 00 00 00 FF FF FF FF 01 00 00 00.
        {"name of 4 GiB", Words({MAGIC_WORD, 1, 1, 1, 0xFFFFFFFF, 1}), ParcelError::Truncated},
        {"payload of 4 GiB", Words({MAGIC_WORD, 1, 1, 1, 0, 0xFFFFFFFF}), ParcelError::Truncated},
        {"name and payload wrap around", Words({MAGIC_WORD, 1, 1, 1, 0x80000000, 0x80000000}),
         ParcelError::Truncated},
        {"damage wins over the type", Words({MAGIC_WORD, 1, 2, 1, 0xFFFFFFFF, 0}), ParcelError::Truncated},
        {"name longer than any writer writes", longName, ParcelError::BadHeader},
    };
    for (const Case& test : cases) {
        MemoryStream stream;
        Fill(stream, test.bytes);
        ParcelFile file(stream);
        BlockHeader header;
        AllocationCeiling ceiling(1 << 20);
        EXPECT_NO_THROW(header = file.ReadDataBlock(1, 1)) << test.what;
        // The bound is far below the gigabyte lengths in these headers, so a buffer sized from
        // such a field before the check would show up here.
        EXPECT_LT(ceiling.LargestRequest(), 64u * 1024u) << test.what;
        EXPECT_FALSE(header.IsValid()) << test.what;
        EXPECT_EQ(header.GetError(), test.expected) << test.what;
        EXPECT_EQ(file.GetLastError(), test.expected) << test.what;
        EXPECT_EQ(header.GetSize(), 0u) << test.what;
        // Damage is reported again, not read past.
        EXPECT_EQ(file.ReadDataBlock(1, 1).GetError(), test.expected) << test.what;
    }
}

TEST(ParcelFileTest, StreamThatCannotSeekLosesNoBlockOfAnotherType) {
    MemoryStream bytes;
    ASSERT_TRUE(bytes.Open(4096, STREAM_MODE_WRITE));
    {
        ParcelFile writer(bytes);
        WriteBlock(writer, OTHER_TYPE, 3, "other", "first payload");
        WriteBlock(writer, CONFIG_TYPE, 1, "Ostrel Parcel", "x = 1\n\n");
    }
    ASSERT_TRUE(bytes.SetPos(0));
    ForwardOnlyStream stream(bytes);
    ParcelFile file(stream);

    // Asked for the wrong block twice: both times it is reported and kept.
    EXPECT_EQ(file.ReadDataBlock(CONFIG_TYPE, 1).GetError(), ParcelError::WrongType);
    EXPECT_EQ(file.ReadDataBlock(OTHER_TYPE, 4).GetError(), ParcelError::WrongVersion);
    BlockHeader other = file.ReadDataBlock(OTHER_TYPE, 3);
    ASSERT_TRUE(other.IsValid()) << ParcelErrorText(other.GetError());
    EXPECT_STREQ(other.GetName(), "other");
    EXPECT_EQ(ReadPayload(file, other), "first payload");
    EXPECT_TRUE(file.PopBlock());

    // Left unread, the payload is skipped by reading.
    BlockHeader config = file.ReadDataBlock(CONFIG_TYPE, 1);
    ASSERT_TRUE(config.IsValid()) << ParcelErrorText(config.GetError());
    EXPECT_EQ(config.GetSize(), 7u);
    EXPECT_TRUE(file.PopBlock());
    EXPECT_EQ(file.ReadDataBlock(CONFIG_TYPE, 1).GetError(), ParcelError::EndOfContainer);
}

TEST(ParcelFileTest, StreamThatCannotSeekReportsDamageAgain) {
    MemoryStream bytes;
    ASSERT_TRUE(bytes.Open(0, STREAM_MODE_READWRITE));
    StreamPrintf(bytes, "GameData = {} -- a script, not a container\n");
    ASSERT_TRUE(bytes.SetPos(0));
    ForwardOnlyStream stream(bytes);
    ParcelFile file(stream);
    // "GameData" fills the eight bytes. The verdict has to stick, or the text after it would be
    // taken for a block's type, version and lengths.
    EXPECT_EQ(file.ReadDataBlock(CONFIG_TYPE, 1).GetError(), ParcelError::BadMagic);
    // The eight bytes taken for a header are gone; they must not be read as a block.
    EXPECT_EQ(file.ReadDataBlock(CONFIG_TYPE, 1).GetError(), ParcelError::BadMagic);
}

TEST(ParcelFileTest, ExhaustedMemoryIsAnErrorCodeAndTheBlockStays) {
    const std::string name(200, 'n'); // past any short-string buffer
    MemoryStream stream;
    ASSERT_TRUE(stream.Open(4096, STREAM_MODE_WRITE));
    {
        ParcelFile writer(stream);
        WriteBlock(writer, CONFIG_TYPE, 1, name.c_str(), "x = 1\n\n");
        ASSERT_TRUE(writer.WriteDataBlock(CONFIG_TYPE, 1, "second"));
        // Declared after the writer, so it ends first: the writer's destructor, which writes the
        // open block out, runs with memory available again.
        AllocationCeiling ceiling(0);
        // Starts at 1 so that the 0 checked below must come from Write and not from a call that
        // threw.
        unsigned written = 1;
        EXPECT_NO_THROW(written = writer.Write("payload", 7));
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(writer.GetLastError(), ParcelError::OutOfMemory);
    }
    ASSERT_TRUE(stream.SetPos(0));
    ParcelFile file(stream);
    {
        AllocationCeiling ceiling(0);
        BlockHeader refused;
        EXPECT_NO_THROW(refused = file.ReadDataBlock(CONFIG_TYPE, 1));
        EXPECT_GT(ceiling.Refusals(), 0u);
        EXPECT_EQ(refused.GetError(), ParcelError::OutOfMemory);
    }
    // The failed call must not have used up the block, so with the ceiling gone the same request
    // succeeds.
    BlockHeader header = file.ReadDataBlock(CONFIG_TYPE, 1);
    ASSERT_TRUE(header.IsValid()) << ParcelErrorText(header.GetError());
    EXPECT_EQ(header.GetName(), name);
    EXPECT_EQ(ReadPayload(file, header), "x = 1\n\n");
}

} // namespace
