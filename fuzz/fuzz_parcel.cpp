// fuzz_parcel.cpp: a libFuzzer target that reads its input as a block container
// (ParcelFile) the way a loader of save files from strangers would.
//
// Build and run from the root of the repository (see fuzz/README.md):
//
//   cmake --build build/fuzz --target fuzz_parcel
//   mkdir -p build/fuzz/parcel-corpus build/fuzz/artifacts
//   build/fuzz/fuzz/fuzz_parcel -max_total_time=600 -rss_limit_mb=2048 -malloc_limit_mb=64
//         -timeout=10 -artifact_prefix=build/fuzz/artifacts/ build/fuzz/parcel-corpus
//         fuzz/parcel-corpus
//
// The first input byte chooses how the payload is read (the size of the pieces, and
// whether a block is left half read for PopBlock to skip); the rest is the container.
// The target walks the container asking for a few block kinds in turn, and checks:
//   - an invalid header has size 0; a valid one never claims more than the stream
//     holds, and its payload reads back in full;
//   - damage is reported again on the next read, never read past;
//   - the same bytes behind a stream that cannot seek give exactly the same blocks
//     and errors (nothing is consumed silently when a rewind fails);
//   - the blocks found, written into a new container and read back, come back equal.
// With -malloc_limit_mb, any single allocation past the limit is reported as a
// fault, so a hostile length that the reader believes is caught too.
//
// What it does not do: it runs no payload as script text (that is the interpreter's
// target, fuzz_lua) and tests no stream of the operating system.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/DataStream.h"
#include "Platform/ParcelFile.h"

namespace {

[[noreturn]] void Fail(const char* message) {
    std::fprintf(stderr, "fuzz_parcel: %s\n", message);
    std::abort();
}

void Check(bool condition, const char* message) {
    if (!condition) {
        Fail(message);
    }
}

// The same bytes, read forward only.
class ForwardOnlyStream : public DataStream {
public:
    explicit ForwardOnlyStream(MemoryStream& inner) : m_inner(inner) {}
    unsigned Read(void* buffer, unsigned count) override { return m_inner.Read(buffer, count); }
    unsigned Write(const void* data, unsigned count) override { return m_inner.Write(data, count); }
    unsigned GetPos() const override { return m_inner.GetPos(); }
    unsigned GetLen() const override { return m_inner.GetLen(); }

private:
    MemoryStream& m_inner;
};

struct Request {
    unsigned long type;
    unsigned long version;
};

// The configuration block, its next version, and two plain kinds.
const Request kRequests[] = {{0x4F535452, 1}, {0x4F535452, 2}, {1, 1}, {0, 0}};
const unsigned kRequestCount = sizeof kRequests / sizeof kRequests[0];
const unsigned kPieceSizes[] = {1, 7, 64, 4096};

struct Block {
    unsigned long type;
    unsigned long version;
    std::string name;
    std::string payload; // what was read of it
    unsigned size;
};

// What a walk over a container saw: the blocks entered, and every error in order.
struct Walk {
    std::vector<Block> blocks;
    std::vector<int> errors;
};

Walk WalkContainer(DataStream& stream, unsigned flags) {
    ParcelFile file(stream);
    Walk walk;
    unsigned pieceSize = kPieceSizes[flags & 3];
    bool leaveHalf = (flags & 4) != 0;
    unsigned misses = 0;
    for (unsigned step = 0; step < 1024; ++step) {
        const Request& request = kRequests[step % kRequestCount];
        BlockHeader header = file.ReadDataBlock(request.type, request.version);
        Check(stream.GetPos() <= stream.GetLen(), "position past the end");
        if (!header.IsValid()) {
            ParcelError error = header.GetError();
            walk.errors.push_back(static_cast<int>(error));
            Check(header.GetSize() == 0, "invalid header with a size");
            Check(file.GetLastError() == error, "last error differs from the header's");
            if (error == ParcelError::WrongType || error == ParcelError::WrongVersion) {
                if (++misses == kRequestCount) {
                    break; // a kind not asked for: nothing more to learn
                }
                continue;
            }
            if (ParcelErrorIsDamage(error)) {
                Check(file.ReadDataBlock(request.type, request.version).GetError() == error,
                      "damage not reported again");
                break;
            }
            Check(error == ParcelError::EndOfContainer, "unexpected error while reading");
            break;
        }
        misses = 0;
        Check(header.GetType() == request.type && header.GetVersion() == request.version,
              "block of another kind entered");
        Check(header.GetSize() <= stream.GetLen() - stream.GetPos(), "payload larger than the stream");
        Block block{header.GetType(), header.GetVersion(), header.GetName(), std::string(), header.GetSize()};
        unsigned wanted = leaveHalf && walk.blocks.size() % 2 == 1 ? header.GetSize() / 2 : header.GetSize();
        std::vector<char> piece(pieceSize);
        while (block.payload.size() < wanted) {
            unsigned count =
                std::min<unsigned>(pieceSize, wanted - static_cast<unsigned>(block.payload.size()));
            unsigned delivered = file.Read(piece.data(), count);
            Check(delivered == count, "payload shorter than its header says");
            block.payload.append(piece.data(), delivered);
        }
        if (wanted == header.GetSize()) {
            char extra;
            Check(file.Read(&extra, 1) == 0, "payload longer than its header says");
        }
        Check(file.PopBlock(), "leaving a block failed");
        walk.blocks.push_back(std::move(block));
    }
    return walk;
}

bool SameWalk(const Walk& left, const Walk& right) {
    if (left.errors != right.errors || left.blocks.size() != right.blocks.size()) {
        return false;
    }
    for (size_t index = 0; index < left.blocks.size(); ++index) {
        const Block& a = left.blocks[index];
        const Block& b = right.blocks[index];
        if (a.type != b.type || a.version != b.version || a.name != b.name || a.payload != b.payload ||
            a.size != b.size) {
            return false;
        }
    }
    return true;
}

// The blocks that were read in full, written anew and read back.
void CheckRoundTrip(const Walk& walk) {
    MemoryStream stream;
    stream.Open(0, STREAM_MODE_READWRITE);
    std::vector<const Block*> whole;
    {
        ParcelFile writer(stream);
        for (const Block& block : walk.blocks) {
            if (block.payload.size() != block.size) {
                continue;
            }
            whole.push_back(&block);
            Check(writer.WriteDataBlock(block.type, block.version, block.name.c_str()), "write refused");
            Check(writer.Write(block.payload.data(), block.size) == block.size, "payload refused");
            Check(writer.PopBlock(), "block not written");
        }
    }
    stream.SetPos(0);
    ParcelFile reader(stream);
    for (const Block* block : whole) {
        BlockHeader header = reader.ReadDataBlock(block->type, block->version);
        Check(header.IsValid(), "written block not found");
        Check(block->name == header.GetName() && header.GetSize() == block->size, "header changed");
        std::string payload(header.GetSize(), '\0');
        Check(reader.Read(&payload[0], header.GetSize()) == header.GetSize(), "payload lost");
        Check(payload == block->payload, "payload changed");
        Check(reader.PopBlock(), "block not left");
    }
    Check(reader.ReadDataBlock(0, 0).GetError() == ParcelError::EndOfContainer, "extra block written");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    unsigned flags = data[0];
    MemoryStream bytes;
    bytes.Open(static_cast<unsigned>(size - 1), STREAM_MODE_READ);
    std::memcpy(bytes.GetBuffer(), data + 1, size - 1);

    Walk seekable = WalkContainer(bytes, flags);
    bytes.SetPos(0);
    ForwardOnlyStream forward(bytes);
    Walk forwardOnly = WalkContainer(forward, flags);
    Check(SameWalk(seekable, forwardOnly), "a stream that cannot seek read other blocks");
    CheckRoundTrip(seekable);
    return 0;
}
