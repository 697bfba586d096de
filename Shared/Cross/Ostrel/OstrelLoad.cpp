// OstrelLoad.cpp: loading script text into a configuration state, the stream importer
// and import through the file service.
//
// LoadLua compiles a stream as one chunk and runs it; it is the loader for saved
// state and for any other script text the library runs from streams (attribute files
// among them). Compile errors reach the script's print, run-time errors _ALERT. The
// chunk runs as one host call (under the state's instruction budget, its errors
// contained), so text from strangers can neither escape to the fatal-exit handler nor
// run for ever where the host set a budget. The writer lives in OstrelSave.cpp, the
// block container form in OstrelParcel.cpp.
#include "Ostrel/OstrelSave.h"

#include <algorithm>
#include <exception>
#include <new>
#include <string>

#include "Lua/lua.h"
#include "Ostrel/LuaExtension.h"
#include "Ostrel/OstrelInternal.h"
#include "Ostrel/OstrelInternal.h"
#include "Platform/VirtualFiles.h"

namespace {

const unsigned kReadPieceSize = 2048;

// The read state of one LoadLua call, on the caller's stack.
struct StreamReadState {
    DataStream* stream;
    char buffer[kReadPieceSize];
    // Set when the stream threw: the compiler sees the end of the text, and the load
    // fails with this text as its message.
    bool failed = false;
    std::string failure;
};

// Bytes of the stream not yet read.
unsigned Remaining(const DataStream& stream) {
    const unsigned length = stream.GetLen();
    const unsigned position = stream.GetPos();
    return position < length ? length - position : 0;
}

// The compiler's reader. A stream that delivers fewer bytes than its length promises
// ends the text where its bytes end: only bytes actually read are handed out.
const char* ReadStreamPiece(lua_State*, void* data, size_t* size) {
    StreamReadState& state = *static_cast<StreamReadState*>(data);
    *size = 0;
    if (state.failed) {
        return nullptr;
    }
    try {
        const unsigned wanted = std::min(Remaining(*state.stream), kReadPieceSize);
        if (wanted == 0) {
            return nullptr;
        }
        const unsigned delivered = state.stream->Read(state.buffer, wanted);
        if (delivered == 0) {
            return nullptr;
        }
        *size = std::min(delivered, wanted);
        return state.buffer;
    } catch (const std::exception& error) {
        // An exception must not cross the compiler's frames.
        state.failed = true;
        state.failure = error.what();
        return nullptr;
    }
}

// The file import callback of VirtualFilesOnImport.
Ostrel::Importer* ImportFromFile(const char* name) {
    DataStreamHandle handle = VirtualFiles::OpenStream(name, STREAM_MODE_READ);
    if (!handle) {
        return nullptr;
    }
    // Without an object the handle still owns the stream and deletes it.
    return new (std::nothrow) OstrelSave::Importer(handle);
}

} // namespace

namespace {

// LoadLua's steps, inside one host call.
bool LoadAndRun(Ostrel& config, DataStream& stream, lua_State* L) {
    const char* name = config.GetName();
    if (name == nullptr || name[0] == '\0') {
        config.SetName(stream.GetStreamName());
    }

    StreamReadState read;
    read.stream = &stream;
    const std::string chunkName = stream.GetStreamName();
    const int top = lua_gettop(L);
    int status = lua_load(L, ReadStreamPiece, &read, chunkName.c_str());
    if (status == 0 && read.failed) {
        lua_settop(L, top);
        status = LUA_ERRSYNTAX;
        lua_pushstring(L, read.failure.c_str());
    }
    if (status != 0) {
        const char* text = lua_isstring(L, -1) ? lua_tostring(L, -1) : "unknown load error";
        OstrelDetail::ErrorCapture::Offer(L, text);
        // The error value stays on the stack while it is printed, so its text lives.
        luax_print(L, "%s", text);
        lua_settop(L, top);
        return false;
    }

    // The chunk's results stay on the stack.
    bool succeeded = false;
    OstrelDetail::HostCall(L, &OstrelDetail::InternalAccess::Of(config), [&succeeded](lua_State* state) {
        succeeded = luax_callalert(state, 0, LUA_MULTRET);
    });
    return succeeded;
}

} // namespace

bool OstrelSave::LoadLua(Ostrel& config, DataStream& stream) {
    // One host call: the state's instruction budget holds for the chunk, and memory
    // running out in the steps around it is a failed load rather than a fatal error.
    bool succeeded = false;
    OstrelDetail::HostCall(config.GetState(), nullptr,
                           [&](lua_State* L) { succeeded = LoadAndRun(config, stream, L); });
    return succeeded;
}

bool OstrelSave::LoadLua(Ostrel& config, const char* path) {
    if (path == nullptr) {
        return false;
    }
    DataStreamHandle handle = VirtualFiles::OpenStream(path, STREAM_MODE_READ);
    if (!handle) {
        return false;
    }
    return LoadLua(config, *handle);
}

void OstrelSave::VirtualFilesOnImport(Ostrel& config) {
    if (config.GetTrust() == Ostrel::UNTRUSTED) {
        config.SetOnImport(Ostrel::ImportCallback(&OstrelDetail::ImportFromMountedFile));
        return;
    }
    config.SetOnImport(Ostrel::ImportCallback(&ImportFromFile));
}

OstrelSave::Importer::Importer(const DataStreamHandle& handle) : m_stream(handle.Release()) {}

OstrelSave::Importer::~Importer() = default;

void OstrelSave::Importer::Read(const char*& data, unsigned& size) {
    const unsigned wanted = m_stream ? std::min(Remaining(*m_stream), kPieceSize) : 0;
    const unsigned delivered = wanted != 0 ? m_stream->Read(m_buffer, wanted) : 0;
    if (delivered == 0) {
        data = nullptr;
        size = 0;
        return;
    }
    data = m_buffer;
    size = std::min(delivered, wanted);
}
