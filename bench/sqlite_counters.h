/*
 * Wraps SQLite's default VFS in one that bumps a counter and then forwards the call to the real
 * file system. Each open file is a small wrapper object with the real file's object directly
 * behind it in the same allocation. Statements are counted separately, through a trace callback
 * set per connection. Install first, open the database, then watch the connection; a measurement
 * is the difference between two snapshots, since the totals are never reset.
 */
#pragma once
// Counts what the history database asks of the file system (opens, syncs, locks, existence
// checks) and how many statements it runs, through a VFS that wraps the default one. For the
// benchmarks only: install before the store opens.
#include <stdint.h>
#include <string.h>

#include <sqlite3.h>

// Calls are counted before they are forwarded, so failed ones count too. locks covers only
// requests for a shared lock, not the later upgrades.
struct SqliteCounters {
    uint64_t statements, begins, commits, syncs, opens, accesses, deletes, locks, reads, writes;
};

namespace sqlite_counters_detail {

// A static inside an inline function gives one zeroed set of totals, shared by every source file
// that includes this header.
inline SqliteCounters &counts()
{
    static SqliteCounters c;
    return c;
}

// Returns a reference so that the install step can set the pointer. It is null until then.
inline sqlite3_vfs *&real_vfs()
{
    static sqlite3_vfs *v;
    return v;
}

// base must stay the first member, because SQLite's sqlite3_file pointer is cast to File and back.
struct File {
    sqlite3_file base;
    sqlite3_file *real;  // placed right after this struct
};

// Frees nothing: SQLite owns the block that holds both objects.
inline int f_close(sqlite3_file *f)
{
    File *p = (File *)f;
    int rc = p->real->pMethods ? p->real->pMethods->xClose(p->real) : SQLITE_OK;
    return rc;
}
inline int f_read(sqlite3_file *f, void *b, int n, sqlite3_int64 o)
{
    ++counts().reads;
    return ((File *)f)->real->pMethods->xRead(((File *)f)->real, b, n, o);
}
inline int f_write(sqlite3_file *f, const void *b, int n, sqlite3_int64 o)
{
    ++counts().writes;
    return ((File *)f)->real->pMethods->xWrite(((File *)f)->real, b, n, o);
}
inline int f_truncate(sqlite3_file *f, sqlite3_int64 s) { return ((File *)f)->real->pMethods->xTruncate(((File *)f)->real, s); }
inline int f_sync(sqlite3_file *f, int flags)
{
    ++counts().syncs;
    return ((File *)f)->real->pMethods->xSync(((File *)f)->real, flags);
}
inline int f_size(sqlite3_file *f, sqlite3_int64 *s) { return ((File *)f)->real->pMethods->xFileSize(((File *)f)->real, s); }
inline int f_lock(sqlite3_file *f, int l)
{
    if (l == SQLITE_LOCK_SHARED) ++counts().locks;
    return ((File *)f)->real->pMethods->xLock(((File *)f)->real, l);
}
inline int f_unlock(sqlite3_file *f, int l) { return ((File *)f)->real->pMethods->xUnlock(((File *)f)->real, l); }
inline int f_check(sqlite3_file *f, int *r) { return ((File *)f)->real->pMethods->xCheckReservedLock(((File *)f)->real, r); }
inline int f_control(sqlite3_file *f, int op, void *a) { return ((File *)f)->real->pMethods->xFileControl(((File *)f)->real, op, a); }
inline int f_sector(sqlite3_file *f) { return ((File *)f)->real->pMethods->xSectorSize(((File *)f)->real); }
inline int f_caps(sqlite3_file *f) { return ((File *)f)->real->pMethods->xDeviceCharacteristics(((File *)f)->real); }

// The entries are positional and must follow the order of sqlite3_io_methods. Version 1 ends
// before the shared-memory methods, so WAL mode works only with exclusive locking.
inline const sqlite3_io_methods *methods()
{
    static sqlite3_io_methods m = {1, f_close, f_read, f_write, f_truncate, f_sync, f_size, f_lock,
                                   f_unlock, f_check, f_control, f_sector, f_caps};
    return &m;
}

inline int v_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out)
{
    ++counts().opens;
    File *p = (File *)f;
    p->real = (sqlite3_file *)(p + 1);
    // Clears the real object first, so that the pMethods test below is meaningful even if xOpen
    // fails before setting it.
    memset(p->real, 0, (size_t)real_vfs()->szOsFile);
    p->base.pMethods = NULL;
    int rc = real_vfs()->xOpen(real_vfs(), name, p->real, flags, out);
    // SQLite calls xClose whenever pMethods is set, even after a failed open. The wrapper
    // therefore sets its own exactly when the real file has one.
    if (p->real->pMethods != NULL) p->base.pMethods = methods();
    return rc;
}
inline int v_delete(sqlite3_vfs *, const char *name, int dir)
{
    ++counts().deletes;
    return real_vfs()->xDelete(real_vfs(), name, dir);
}
inline int v_access(sqlite3_vfs *, const char *name, int flags, int *out)
{
    ++counts().accesses;
    return real_vfs()->xAccess(real_vfs(), name, flags, out);
}
inline int v_full(sqlite3_vfs *, const char *name, int n, char *out) { return real_vfs()->xFullPathname(real_vfs(), name, n, out); }
inline void *v_dlopen(sqlite3_vfs *, const char *name) { return real_vfs()->xDlOpen(real_vfs(), name); }
inline void v_dlerror(sqlite3_vfs *, int n, char *out) { real_vfs()->xDlError(real_vfs(), n, out); }
inline void (*v_dlsym(sqlite3_vfs *, void *h, const char *s))(void) { return real_vfs()->xDlSym(real_vfs(), h, s); }
inline void v_dlclose(sqlite3_vfs *, void *h) { real_vfs()->xDlClose(real_vfs(), h); }
inline int v_random(sqlite3_vfs *, int n, char *out) { return real_vfs()->xRandomness(real_vfs(), n, out); }
inline int v_sleep(sqlite3_vfs *, int us) { return real_vfs()->xSleep(real_vfs(), us); }
inline int v_time(sqlite3_vfs *, double *out) { return real_vfs()->xCurrentTime(real_vfs(), out); }
inline int v_error(sqlite3_vfs *, int n, char *out) { return real_vfs()->xGetLastError(real_vfs(), n, out); }

// The prefix tests are case-sensitive: "BEGIN IMMEDIATE" counts as a begin, "begin" does not.
inline int on_trace(unsigned type, void *, void *stmt, void *)
{
    if (type != SQLITE_TRACE_STMT) return 0;
    ++counts().statements;
    const char *sql = sqlite3_sql((sqlite3_stmt *)stmt);
    if (sql != NULL && strncmp(sql, "BEGIN", 5) == 0) ++counts().begins;
    if (sql != NULL && strncmp(sql, "COMMIT", 6) == 0) ++counts().commits;
    return 0;
}

}  // namespace sqlite_counters_detail

// Makes the counting VFS the default; 1 on success.
inline int sqlite_counters_install()
{
    using namespace sqlite_counters_detail;
    // Static because SQLite keeps the pointer after registration.
    static sqlite3_vfs vfs;
    sqlite3_initialize();
    // Looked up before registering. Install only once: a second call would find this wrapper as
    // the default and make it forward to itself.
    real_vfs() = sqlite3_vfs_find(NULL);
    if (real_vfs() == NULL) return 0;
    memset(&vfs, 0, sizeof(vfs));
    vfs.iVersion = 1;
    // SQLite allocates this many bytes per file, which must hold the wrapper and the real object
    // behind it.
    vfs.szOsFile = (int)sizeof(File) + real_vfs()->szOsFile;
    vfs.mxPathname = real_vfs()->mxPathname;
    vfs.zName = "qv-counting";
    vfs.xOpen = v_open;
    vfs.xDelete = v_delete;
    vfs.xAccess = v_access;
    vfs.xFullPathname = v_full;
    vfs.xDlOpen = v_dlopen;
    vfs.xDlError = v_dlerror;
    vfs.xDlSym = v_dlsym;
    vfs.xDlClose = v_dlclose;
    vfs.xRandomness = v_random;
    vfs.xSleep = v_sleep;
    vfs.xCurrentTime = v_time;
    vfs.xGetLastError = v_error;
    // The 1 makes it the default, so it serves connections opened afterwards without a named VFS.
    return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
}

// Counts the statements of one connection (every statement a sqlite3_step starts).
inline void sqlite_counters_watch(sqlite3 *db)
{
    // The trace belongs to this connection; a reopened database has to be watched again.
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, sqlite_counters_detail::on_trace, NULL);
}

// Returns a copy, so a snapshot stays fixed while the totals go on.
inline SqliteCounters sqlite_counters_now() { return sqlite_counters_detail::counts(); }
