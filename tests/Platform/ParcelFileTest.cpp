// ParcelFileTest.cpp: blocks written to a container come back with their type,
// version, name and payload over memory and file streams; the byte layout is the
// documented one; other types and versions, bad magic and every truncation are
// reported as invalid headers, never read past the end.
#include "Platform/ParcelFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Platform/VirtualFiles.h"
#include "TempFolder.h"

namespace {

const unsigned long CONFIG_TYPE = 0x4F535452; // "OSTR"
const unsigned long OTHER_TYPE = 0x54455854;

void WriteBlock(ParcelFile& file, unsigned long type, unsigned long version, const char* name,
                const std::string& payload) {
    ASSERT_TRUE(file.WriteDataBlock(type, version, name));
    // In two pieces, as a writer that streams its payload would.
    size_t half = payload.size() / 2;
    EXPECT_EQ(file.Write(payload.data(), static_cast<unsigned>(half)), half);
    EXPECT_EQ(file.Write(payload.data() + half, static_cast<unsigned>(payload.size() - half)),
              payload.size() - half);
    ASSERT_TRUE(file.PopBlock());
}

std::string ReadPayload(ParcelFile& file, const BlockHeader& header) {
    std::string payload(header.GetSize(), '\0');
    EXPECT_EQ(file.Read(&payload[0], header.GetSize()), header.GetSize());
    return payload;
}

// A memory stream holding a container of two blocks.
void WriteTwoBlocks(MemoryStream& stream) {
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
        if (length == 0 || length == fileHeader || length == firstBlockEnd) {
            expected = ParcelError::EndOfContainer;
        }
        const BlockHeader& failed = first.IsValid() ? second : first;
        EXPECT_FALSE(failed.IsValid()) << "length " << length;
        EXPECT_EQ(failed.GetError(), expected) << "length " << length;
        EXPECT_EQ(failed.GetSize(), 0u) << "length " << length;
        EXPECT_EQ(first.IsValid(), length >= firstBlockEnd) << "length " << length;
    }
}

TEST(ParcelFileTest, MisuseIsRefused) {
    MemoryStream stream;
    ParcelFile file(stream);
    EXPECT_EQ(file.Write("x", 1), 0u);
    EXPECT_EQ(file.GetLastError(), ParcelError::NoBlock);
    EXPECT_FALSE(file.PopBlock());
    EXPECT_FALSE(file.WriteDataBlock(0x100000000ul, 1, "too wide"));
    EXPECT_EQ(file.GetLastError(), ParcelError::ValueTooLarge);
    ASSERT_TRUE(file.WriteDataBlock(CONFIG_TYPE, 1, "first"));
    EXPECT_FALSE(file.WriteDataBlock(CONFIG_TYPE, 1, "nested"));
    EXPECT_EQ(file.GetLastError(), ParcelError::BlockOpen);
    EXPECT_TRUE(file.PopBlock());
    EXPECT_EQ(stream.GetLen(), 8u + 16u + 5u);
}

TEST(ParcelFileTest, WorksOverAFileOnDisk) {
    TempFolder folder;
    ASSERT_TRUE(VirtualFiles::Mount("SAVE", folder.Path().c_str()));
    {
        DataStreamHandle out = VirtualFiles::OpenStream("SAVE:state.parcel", STREAM_MODE_WRITE);
        ASSERT_TRUE(out);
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

} // namespace
