// OstrelSave.h: saving a configuration state as Lua source text and loading such text back.
//
// The saved-state text is an external format: a chunk of assignments that, run in a
// fresh state with only the base library, rebuilds the booleans, numbers, strings and
// tables that were saved. The text is written piece by piece into a DataStream (never
// held whole), to a file of the file service, or as one configuration block of a
// ParcelFile (type "OSTR", version 1, name "Ostrel Parcel"). Loading compiles a stream
// as one chunk and runs it: compile errors go to the script's print (and so to the
// print callback), run-time errors to _ALERT (and so to the alert callback).
//
// What the text keeps: every boolean, number (bit for bit; NaN as a NaN), string
// (every byte) and table reachable from the saved value, with keys of those types,
// tables that contain themselves (the cycle is rebuilt by assignments after the
// entry), tables shared without a cycle (written once per place). What it never
// keeps: functions, userdata, threads, bound variables, metatables, and the standard
// names of the skip list (_G, _VERSION, the library tables, PI when a number, arg).
//
// Failures are results, never aborts: a stream that refuses bytes, a save override
// that raises an error, nesting deeper than the compiler reads back, or memory running
// out make the save return false (with a DiagTrace note saying why); the text written
// up to then is incomplete. Nothing here is thread-safe; a state is used by one thread.
//
// What this header does not cover: the attribute-file loader (LuaGameData.h), which
// runs its files through LoadLua, and script import itself (Ostrel::SetOnImport).
#ifndef OSTREL_OSTRELSAVE_H
#define OSTREL_OSTRELSAVE_H

#include <memory>

#include "Ostrel/Ostrel.h"
#include "Ostrel/OstrelApi.h"
#include "Platform/DataStream.h"
#include "Platform/ParcelFile.h"

class OSTREL_API OstrelSave {
public:
    // The metatable key under which a native function takes over saving a table: it is
    // called directly with the key, the holding table, itself, the metatable and the
    // table on top of the stack, and the string or number it leaves on top is written
    // as the table's value text.
    static const char* const MetaSaveOverride;

    // The configuration block of the block container.
    static constexpr unsigned long BLOCK_TYPE = 0x4F535452ul; // "OSTR"
    static constexpr unsigned long BLOCK_VERSION = 1;
    static const char* const BLOCK_NAME; // "Ostrel Parcel"

    // ---- saving -----------------------------------------------------------------------

    // Writes the whole globals table. indent writes one tab per nesting level; sortKeys
    // writes the string-keyed entries of a table in byte order. False when the stream
    // refused bytes or the state cannot be written whole (see above).
    static bool SaveLua(Ostrel& config, bool indent, bool sortKeys, DataStream& stream);
    // The same into a file opened for writing through the file service; false also
    // when it cannot be opened.
    static bool SaveLua(Ostrel& config, bool indent, bool sortKeys, const char* path);
    // Appends one configuration block holding the text written with indent and sortKeys
    // false. Nothing is appended when the text cannot be written whole.
    static bool SaveLua(Ostrel& config, ParcelFile& file);

    // Writes the entry name of the current table as one assignment; false when nothing
    // was written (a type that is not saved, a skipped standard name) or on failure.
    static bool SaveLuaVar(Ostrel& config, const char* name, bool indent, bool sortKeys, DataStream& stream);
    // When name in the current table holds a table, writes its entries as the inside of
    // a table constructor (depth 1, no braces) and returns true; false otherwise, and
    // on failure (a table that contains itself cannot be written this way).
    static bool WriteLuaTableContents(Ostrel& config, const char* name, bool indent, bool sortKeys,
                                      DataStream& stream);

    // ---- loading ----------------------------------------------------------------------

    // Compiles the rest of the stream as one chunk and runs it in the state. A state
    // without a name takes the stream's name, which is also the chunk name. Values that
    // the chunk returns stay on the interpreter stack above the current table. True when
    // the text compiled and ran.
    static bool LoadLua(Ostrel& config, DataStream& stream);
    // The same for a file opened for reading through the file service; false when it
    // cannot be opened.
    static bool LoadLua(Ostrel& config, const char* path);
    // Reads the configuration block at the container's current place and loads its text.
    // When no configuration block of version 1 is there, or its payload is cut short,
    // nothing runs and the result is false with file.GetLastError() telling why; a false
    // result with GetLastError() == ParcelError::None means that the block was read and
    // its text failed to compile or run.
    static bool LoadLua(Ostrel& config, ParcelFile& file);

    // ---- import from files ------------------------------------------------------------

    // Makes the state's script function import read the file at the import name's path
    // through the file service (no extension added, no search path), replacing any
    // import callback set before.
    static void VirtualFilesOnImport(Ostrel& config);

    // A source of script text over a stream, read in pieces of up to 4096 bytes.
    class OSTREL_API Importer : public Ostrel::Importer {
    public:
        static constexpr unsigned kPieceSize = 4096;

        // Takes the stream out of the handle, which holds none afterwards.
        explicit Importer(const DataStreamHandle& handle);
        ~Importer() override;
        Importer(const Importer&) = delete;
        Importer& operator=(const Importer&) = delete;

        // The next piece of the stream, or null and 0 at its end.
        void Read(const char*& data, unsigned& size) override;

    private:
        std::unique_ptr<DataStream> m_stream;
        char m_buffer[kPieceSize];
    };
};

#endif
