// OstrelParcel.cpp: a configuration state as one block of the block container.
//
// The block (type "OSTR", version 1, name "Ostrel Parcel") holds the saved-state
// text exactly as SaveLua writes it to a stream with indent and sortKeys false: no
// length prefix, no terminating NUL. Saving writes the text into a memory stream first,
// so that a save that fails leaves no block behind. Loading refuses, without running
// anything, a place where no such block is or a payload cut short; the container's
// GetLastError says which. The container layout itself belongs to ParcelFile.
#include "Ostrel/OstrelSave.h"

#include <new>

bool OstrelSave::SaveLua(Ostrel& config, ParcelFile& file) {
    MemoryStream text;
    text.Open(4096, STREAM_MODE_WRITE);
    if (!SaveLua(config, false, false, text)) {
        return false;
    }
    if (!file.WriteDataBlock(BLOCK_TYPE, BLOCK_VERSION, BLOCK_NAME)) {
        return false;
    }
    const bool written = file.Write(text.GetBuffer(), text.GetLen()) == text.GetLen();
    return file.PopBlock() && written;
}

bool OstrelSave::LoadLua(Ostrel& config, ParcelFile& file) {
    const BlockHeader header = file.ReadDataBlock(BLOCK_TYPE, BLOCK_VERSION);
    if (!header.IsValid()) {
        return false;
    }
    // The container has checked the declared size against what its stream holds.
    MemoryStream text;
    bool opened = false;
    try {
        opened = text.Open(header.GetSize(), STREAM_MODE_READ);
    } catch (const std::bad_alloc&) {
        opened = false;
    }
    if (!opened) {
        file.PopBlock();
        return false;
    }
    const unsigned read = header.GetSize() != 0 ? file.Read(text.GetBuffer(), header.GetSize()) : 0;
    const bool complete = read == header.GetSize();
    const bool left = file.PopBlock();
    if (!complete || !left) {
        // The container reports the short read (ParcelError::Truncated).
        return false;
    }
    return LoadLua(config, text);
}
