#pragma once
// A test-only SQLite VFS that fails one chosen file operation.
//
// sqlite_fault::install() registers the VFS "quilm-fault" (once; never as the default). It passes
// everything to the default VFS, except that, once armed, it fails the Nth write (xWrite, with
// SQLITE_IOERR_WRITE) or the Nth sync (xSync, with SQLITE_IOERR_FSYNC) counted from the arming,
// over every file opened through it (database, journal, WAL). The fault fires once; afterwards
// the VFS passes everything on again until it is armed anew. Syncs are counted but never reach
// the disk (the tests simulate failing operations, not a lost machine), which keeps them fast.
//
// Databases use it through a URI: "file:<path>?vfs=quilm-fault" (sqlite_fault::uri). Only file
// databases go through a VFS.
//
// Thread-safety: arming and the counting are atomic, so it may be armed from one thread while
// another uses a database; the one fault counts operations of every thread together.

#include <string>

namespace sqlite_fault {

inline constexpr const char* VFS_NAME = "quilm-fault";

enum class Op { Write, Sync };

// Registers the VFS (later calls do nothing); false when SQLite refused it.
bool install();

// The URI that opens `path` through the VFS (the path is percent-encoded as URIs need).
std::string uri(const std::string& path);

// Fails the nth (1-based) operation `op` from now on; disarms any earlier arming.
void arm(Op op, long nth);
// No fault any more (one that already fired stays reported by fired()).
void disarm();
// Whether the armed fault has fired since the last arm().
bool fired();
// How many operations `op` went through the VFS since the last arm() (the failed one included).
long seen(Op op);

}  // namespace sqlite_fault
