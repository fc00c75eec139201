/*
 * Puts a pass-through layer over SQLite's default VFS whose write and sync methods first ask one
 * shared gate whether this operation is to fail. install() fills in the VFS table and has to
 * succeed before a database is opened with uri(). x_open then lays a small wrapper in front of the
 * default VFS's own file and picks a method table that sends later calls on to that inner file.
 * The gate and its counters are atomics shared by the files opened this way, so arm(), disarm()
 * and the file methods meet without a lock.
 */
#include "support/sqlite_fault.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace sqlite_fault {

namespace {

// Which operation is armed (-1: none), its target count, and what has been seen.
std::atomic<int> g_armed{-1};
// Compared for equality with a count that starts at 1, so a target of 0 or less never fires.
std::atomic<long> g_target{0};
std::atomic<bool> g_fired{false};
std::atomic<long> g_seen[2] = {0, 0};

// Counts one operation; true when it is the one to fail.
bool should_fail(Op op) {
    const int index = static_cast<int>(op);
    // Counts before looking at the arming, so seen() grows even when nothing is armed. fetch_add
    // gives each thread its own n: after arm(Op::Write, 3) the writes get 1, 2 and 3, and the
    // third passes the test below.
    const long n = g_seen[index].fetch_add(1) + 1;
    if (g_armed.load() != index || n != g_target.load()) return false;
    // A failed exchange overwrites this variable with the value it found, so it is a copy and
    // `index` stays as it was.
    int expected = index;
    // Only one thread can win the fault, and it fires once.
    if (!g_armed.compare_exchange_strong(expected, -1)) return false;
    g_fired = true;
    return true;
}

// Set by install() before the VFS is registered; the VFS methods below use it without a check.
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs{};

// Our file: the base SQLite sees, followed in the same allocation by the real VFS's file.
struct File {
    // Must stay the first member: SQLite hands back a pointer to it, which real_of() casts to the
    // whole File.
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* f) {
    return reinterpret_cast<File*>(f)->real;
}

// Closes the inner file and frees nothing: the memory of both files is one block that belongs to
// SQLite.
int x_close(sqlite3_file* f) {
    return real_of(f)->pMethods->xClose(real_of(f));
}
int x_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
    return real_of(f)->pMethods->xRead(real_of(f), buf, amount, offset);
}
int x_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
    // Fails before the real file is reached, so a failed write leaves no bytes behind.
    if (should_fail(Op::Write)) return SQLITE_IOERR_WRITE;
    return real_of(f)->pMethods->xWrite(real_of(f), buf, amount, offset);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file*, int) {
    if (should_fail(Op::Sync)) return SQLITE_IOERR_FSYNC;
    // Counted, not made: nothing here simulates a lost machine, so flushing to the disk would
    // only make the loops slow.
    return SQLITE_OK;
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xLock(real_of(f), level);
}
int x_unlock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int x_check_reserved_lock(sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) {
    return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int x_device_characteristics(sqlite3_file* f) {
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
    real_of(f)->pMethods->xShmBarrier(real_of(f));
}
int x_shm_unmap(sqlite3_file* f, int delete_flag) {
    return real_of(f)->pMethods->xShmUnmap(real_of(f), delete_flag);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return real_of(f)->pMethods->xFetch(real_of(f), offset, amount, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
    return real_of(f)->pMethods->xUnfetch(real_of(f), offset, p);
}

// One table per version of the real file's methods, so that SQLite never calls a method the
// real file lacks.
sqlite3_io_methods methods_of_version(int version) {
    // Zeroed first, so the methods above `version` stay null.
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = x_close;
    m.xRead = x_read;
    m.xWrite = x_write;
    m.xTruncate = x_truncate;
    m.xSync = x_sync;
    m.xFileSize = x_file_size;
    m.xLock = x_lock;
    m.xUnlock = x_unlock;
    m.xCheckReservedLock = x_check_reserved_lock;
    m.xFileControl = x_file_control;
    m.xSectorSize = x_sector_size;
    m.xDeviceCharacteristics = x_device_characteristics;
    if (version >= 2) {
        m.xShmMap = x_shm_map;
        m.xShmLock = x_shm_lock;
        m.xShmBarrier = x_shm_barrier;
        m.xShmUnmap = x_shm_unmap;
    }
    if (version >= 3) {
        m.xFetch = x_fetch;
        m.xUnfetch = x_unfetch;
    }
    return m;
}

// Indexed by version minus one; x_open keeps a pointer into this array, so it has to live as long
// as an open file.
const sqlite3_io_methods g_methods[3] = {methods_of_version(1), methods_of_version(2),
                                         methods_of_version(3)};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    // The inner file starts right behind the wrapper, in the room install() adds to szOsFile.
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    const int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
    // The method pointer decides, not `rc`: SQLite calls xClose after a failed open too when
    // pMethods is set, so the wrapper must have methods exactly when the real file has them.
    const sqlite3_io_methods* real_methods = file->real->pMethods;
    if (real_methods == nullptr) {
        file->base.pMethods = nullptr;  // nothing to close
        return rc;
    }
    int version = real_methods->iVersion;
    // Kept within the three tables: a real file of version 4 gets the table of version 3, at index
    // 2.
    if (version < 1) version = 1;
    if (version > 3) version = 3;
    file->base.pMethods = &g_methods[version - 1];
    return rc;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    return g_real->xDelete(g_real, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_real->xAccess(g_real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return g_real->xFullPathname(g_real, name, size, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) {
    return g_real->xDlOpen(g_real, name);
}
void x_dl_error(sqlite3_vfs*, int size, char* out) {
    g_real->xDlError(g_real, size, out);
}
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return g_real->xDlSym(g_real, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) {
    g_real->xDlClose(g_real, handle);
}
int x_randomness(sqlite3_vfs*, int size, char* out) {
    return g_real->xRandomness(g_real, size, out);
}
int x_sleep(sqlite3_vfs*, int micros) {
    return g_real->xSleep(g_real, micros);
}
int x_current_time(sqlite3_vfs*, double* out) {
    return g_real->xCurrentTime(g_real, out);
}
int x_get_last_error(sqlite3_vfs*, int size, char* out) {
    // A VFS may leave this method null; 0 then stands for no error code.
    return g_real->xGetLastError ? g_real->xGetLastError(g_real, size, out) : 0;
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    return g_real->xCurrentTimeInt64(g_real, out);
}

}  // namespace

bool install() {
    // A local static runs the setup once, even with several threads calling, and keeps its result,
    // so a failed registration is not tried again.
    static const bool installed = [] {
        g_real = sqlite3_vfs_find(nullptr);
        if (g_real == nullptr) return false;
        g_vfs.iVersion = 2;
        // Room for both files in one block: with a wrapper of 16 bytes and a real file of 120,
        // SQLite allocates 136.
        g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
        g_vfs.mxPathname = g_real->mxPathname;
        g_vfs.zName = VFS_NAME;
        g_vfs.xOpen = x_open;
        g_vfs.xDelete = x_delete;
        g_vfs.xAccess = x_access;
        g_vfs.xFullPathname = x_full_pathname;
        g_vfs.xDlOpen = x_dl_open;
        g_vfs.xDlError = x_dl_error;
        g_vfs.xDlSym = x_dl_sym;
        g_vfs.xDlClose = x_dl_close;
        g_vfs.xRandomness = x_randomness;
        g_vfs.xSleep = x_sleep;
        g_vfs.xCurrentTime = x_current_time;
        g_vfs.xGetLastError = x_get_last_error;
        // Version 2 adds this one; the default VFS of this SQLite has it.
        g_vfs.xCurrentTimeInt64 = g_real->iVersion >= 2 ? x_current_time_int64 : nullptr;
        return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
    }();
    return installed;
}

std::string uri(const std::string& path) {
    std::string out = "file:";
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' || c == '.';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            // A percent sign, two hex digits and the closing zero. A "?" in the path becomes "%3F"
            // and so cannot begin the query part.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out + "?vfs=" + VFS_NAME;
}

void arm(Op op, long nth) {
    // Disarmed first and armed last, so that an operation running meanwhile is not matched against
    // half-reset counts.
    g_armed = -1;
    g_fired = false;
    g_seen[0] = 0;
    g_seen[1] = 0;
    g_target = nth;
    g_armed = static_cast<int>(op);
}

void disarm() {
    g_armed = -1;
}

bool fired() {
    return g_fired.load();
}

long seen(Op op) {
    return g_seen[static_cast<int>(op)].load();
}

}  // namespace sqlite_fault
