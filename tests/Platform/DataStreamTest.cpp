// DataStreamTest.cpp: memory streams in their three modes, positions and lengths,
// StreamPrintf of long text, the owning handle, and file streams on disk including
// short reads.
#include "Platform/DataStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "TempFolder.h"

namespace {

// Opens streams in each mode, drives them through reads, writes and seeks, and compares lengths,
// positions and bytes with values worked out by hand. Memory streams are compared whole through
// Contents, which copies GetLen bytes and so needs no terminator and keeps embedded zeros. Handle
// tests count destructor runs to show who owns a stream. File tests work inside a TempFolder and
// close the writing stream before the file is read back from disk.
std::string Contents(const MemoryStream& stream) {
    return std::string(stream.GetBuffer(), stream.GetLen());
}

TEST(MemoryStreamTest, ModesGiveTheirInitialLength) {
    MemoryStream stream;
    EXPECT_STREQ(stream.GetStreamName(), MemoryStream::DEFAULT_NAME);
    EXPECT_EQ(stream.GetLen(), 0u);
    EXPECT_NE(stream.GetBuffer(), nullptr);

    // In read mode the size is the data length: 8 bytes, zero-filled, with the position at 0.
    ASSERT_TRUE(stream.Open(8, STREAM_MODE_READ));
    EXPECT_EQ(stream.GetLen(), 8u);
    EXPECT_EQ(stream.GetPos(), 0u);
    EXPECT_EQ(Contents(stream), std::string(8, '\0'));

    // In write mode the size does not count as data, so the length starts at 0 although 4096 was
    // asked for. The same object is reopened here without a Close.
    ASSERT_TRUE(stream.Open(4096, STREAM_MODE_WRITE));
    EXPECT_EQ(stream.GetLen(), 0u);
    EXPECT_NE(stream.GetBuffer(), nullptr);

    // Mode 7 is refused, and the stream then reports length 0.
    EXPECT_FALSE(stream.Open(16, 7));
    EXPECT_EQ(stream.GetLen(), 0u);
}

TEST(MemoryStreamTest, CallerFillsReadModeBufferThenReads) {
    MemoryStream stream;
    ASSERT_TRUE(stream.Open(5, STREAM_MODE_READ));
    // Filling the buffer directly does not move the position, so the first Read starts at byte 0.
    // Of the 5 bytes it delivers 4, the next call delivers the 1 left, and the third returns 0.
    std::memcpy(stream.GetBuffer(), "x = 1", 5);
    char piece[4];
    EXPECT_EQ(stream.Read(piece, sizeof piece), 4u);
    EXPECT_EQ(std::string(piece, 4), "x = ");
    EXPECT_EQ(stream.GetLen() - stream.GetPos(), 1u);
    EXPECT_EQ(stream.Read(piece, sizeof piece), 1u);
    EXPECT_EQ(piece[0], '1');
    EXPECT_EQ(stream.Read(piece, sizeof piece), 0u);
}

TEST(MemoryStreamTest, WrittenThenReadBackGrowsAndOverwrites) {
    MemoryStream stream;
    // The opening size is no limit: 10000 bytes go into a stream opened with 4.
    ASSERT_TRUE(stream.Open(4, STREAM_MODE_READWRITE));
    std::string text(10000, 'q');
    EXPECT_EQ(stream.Write(text.data(), static_cast<unsigned>(text.size())), 10000u);
    EXPECT_EQ(stream.GetLen(), 10000u);
    // Writing 4 bytes at 9998 replaces the last two and appends two, so the length becomes 10002.
    ASSERT_TRUE(stream.SetPos(9998));
    EXPECT_EQ(stream.Write("end!", 4), 4u);
    EXPECT_EQ(stream.GetLen(), 10002u);
    EXPECT_EQ(Contents(stream), std::string(9998, 'q') + "end!");
    // A position past the length is refused and the current one stays where the write ended.
    EXPECT_FALSE(stream.SetPos(10003));
    EXPECT_EQ(stream.GetPos(), 10002u);

    ASSERT_TRUE(stream.SetPos(0));
    std::string back(10002, '\0');
    // The request is larger than the destination, so this relies on Read stopping at the stream's
    // end after 10002 bytes.
    EXPECT_EQ(stream.Read(&back[0], 20000), 10002u);
    EXPECT_EQ(back, Contents(stream));
}

TEST(StreamPrintfTest, WritesFormattedCharactersOnlyWithoutLimit) {
    MemoryStream stream;
    ASSERT_TRUE(stream.Open(16, STREAM_MODE_WRITE));
    std::string longValue(5000, 'v');
    // The formatted text is far longer than the 16 bytes the stream was opened with, and must
    // arrive uncut. The final comparison also shows that no terminating zero is written between
    // calls and that an empty result counts as success.
    EXPECT_TRUE(StreamPrintf(stream, "%s = \"%s\"\n", "name", longValue.c_str()));
    EXPECT_TRUE(StreamPrintf(stream, "%d\n", 42));
    EXPECT_TRUE(StreamPrintf(stream, "%s", ""));
    EXPECT_EQ(Contents(stream), "name = \"" + longValue + "\"\n42\n");
}

// Adds one to the caller's counter on destruction, so a test can tell when a handle deletes its
// stream and that it does so once.
class CountedStream : public MemoryStream {
public:
    explicit CountedStream(int& destroyed) : m_destroyed(destroyed) {}
    ~CountedStream() override { ++m_destroyed; }

private:
    // A reference, because the count has to be read after the stream is gone; the counter must
    // outlive the stream.
    int& m_destroyed;
};

TEST(DataStreamHandleTest, OwnsMovesAndReleases) {
    int destroyed = 0;
    {
        DataStreamHandle handle(new CountedStream(destroyed));
        EXPECT_TRUE(handle.IsValid());
        // The move empties the source handle, so leaving the scope destroys the stream once, not
        // twice.
        DataStreamHandle moved(std::move(handle));
        EXPECT_FALSE(handle.IsValid());
        EXPECT_TRUE(moved);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);

    // A holder given the handle by constant reference takes the stream over.
    DataStreamHandle source(new CountedStream(destroyed));
    // Release works through a constant reference and still empties the handle; from then on the
    // caller must delete the stream.
    const DataStreamHandle& constant = source;
    std::unique_ptr<DataStream> taken(constant.Release());
    EXPECT_FALSE(source.IsValid());
    EXPECT_EQ(destroyed, 1);
    taken.reset();
    EXPECT_EQ(destroyed, 2);

    DataStreamHandle replaced(new CountedStream(destroyed));
    replaced.Reset();
    EXPECT_EQ(destroyed, 3);
    EXPECT_FALSE(replaced);
}

TEST(FileStreamTest, WritesThenReadsAFileOnDisk) {
    TempFolder folder;
    std::string path = folder.PathOf("out.lua");
    {
        // The inner scope destroys the writer, so the file is closed before its contents are
        // checked.
        FileStream writer;
        ASSERT_TRUE(writer.Open(path.c_str(), STREAM_MODE_WRITE));
        EXPECT_STREQ(writer.GetStreamName(), path.c_str());
        EXPECT_TRUE(StreamPrintf(writer, "x = %d\n", 1));
        EXPECT_EQ(writer.GetLen(), 6u);
        char ignored;
        // Reading a stream opened for writing delivers 0 bytes; below, writing to one opened for
        // reading likewise returns 0.
        EXPECT_EQ(writer.Read(&ignored, 1), 0u);
    }
    EXPECT_EQ(folder.ReadFile("out.lua"), "x = 1\n");

    FileStream reader;
    ASSERT_TRUE(reader.Open(path.c_str(), STREAM_MODE_READ));
    EXPECT_EQ(reader.GetLen(), 6u);
    EXPECT_EQ(reader.Write("y", 1), 0u);
    // A short read delivers what there is, then 0 at the end.
    char buffer[100];
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), 6u);
    EXPECT_EQ(std::string(buffer, 6), "x = 1\n");
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(reader.GetPos(), 6u);
    // Offset 4 of "x = 1\n" is the digit, which shows that seeking back works after the end was
    // reached.
    ASSERT_TRUE(reader.SetPos(4));
    EXPECT_EQ(reader.Read(buffer, 1), 1u);
    EXPECT_EQ(buffer[0], '1');
}

TEST(FileStreamTest, ReadWriteModeOverwritesInPlace) {
    TempFolder folder;
    folder.WriteFile("data.bin", "abcdef");
    FileStream stream;
    ASSERT_TRUE(stream.Open(folder.PathOf("data.bin").c_str(), STREAM_MODE_READWRITE));
    char two[2];
    // Reads and writes share one position: reading "ab" leaves it at 2, "XY" replaces "cd", and
    // the next read continues at "ef".
    EXPECT_EQ(stream.Read(two, 2), 2u);
    EXPECT_EQ(stream.Write("XY", 2), 2u);
    EXPECT_EQ(stream.Read(two, 2), 2u);
    EXPECT_EQ(std::string(two, 2), "ef");
    stream.Close();
    EXPECT_EQ(folder.ReadFile("data.bin"), "abXYef");
}

TEST(FileStreamTest, MissingFilesAndFoldersDoNotOpen) {
    TempFolder folder;
    FileStream stream;
    EXPECT_FALSE(stream.Open(folder.PathOf("absent.lua").c_str(), STREAM_MODE_READ));
    // A folder cannot be opened as a file, and in the next case write mode does not create missing
    // parent folders.
    EXPECT_FALSE(stream.Open(folder.Path().c_str(), STREAM_MODE_READ));
    EXPECT_FALSE(stream.Open(folder.PathOf("no/such/folder/file.lua").c_str(), STREAM_MODE_WRITE));
    EXPECT_FALSE(stream.IsOpen());
}

} // namespace
