/*
 * Gives a test a uniquely named temporary folder that is deleted with its contents when the object
 * goes away, and a plain SQLite connection for looking at or changing a database behind the
 * store's back. Paths come from StoreFolder::file(), and OtherConnection opens one of them
 * independently of the store. Its query helpers return a marker value instead of reporting an
 * error, so a test compares one result and needs no separate check. Connections and files in the
 * folder should be closed before the StoreFolder is destroyed.
 */
#pragma once
// A private folder with a database path for store tests, on Windows (under Wine) and natively,
// and a second SQLite connection for triggers and checks from outside the store.
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "store/store_db.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

class StoreFolder {
public:
    StoreFolder()
    {
#if defined(_WIN32)
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        static LONG counter;
        char name[MAX_PATH];
        // GetTempPathA ends its result with a backslash, so no separator is needed. The process id
        // separates programs running together, and the counter separates folders made within the
        // same tick.
        snprintf(name, sizeof(name), "%sQuorvesti-StoreTest-%lu-%lu-%ld", base, GetCurrentProcessId(), GetTickCount(),
                 InterlockedIncrement(&counter));
        folder_ = name;
        CreateDirectoryA(folder_.c_str(), nullptr);
#else
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/quorvesti-store-XXXXXX";
        folder_ = mkdtemp(pattern);
#endif
    }
    ~StoreFolder() { remove_tree(folder_); }

    std::string file(const char *name) const { return folder_ + sep() + name; }
    const std::string &folder() const { return folder_; }

    // The UTF-16 form store_open takes (ASCII paths only in tests).
    static std::basic_string<StoreChar16> wide(const std::string &path)
    {
        std::basic_string<StoreChar16> out;
        // Going through unsigned char prevents sign extension: where char is signed, byte 0xE9
        // would otherwise become 0xFFE9.
        for (char c : path) out.push_back((StoreChar16)(unsigned char)c);
        return out;
    }

    static std::vector<uint8_t> read(const std::string &path)
    {
        std::vector<uint8_t> bytes;
        FILE *f = fopen(path.c_str(), "rb");
        // A file that can't be opened gives the same empty result as an empty file.
        if (f == nullptr) return bytes;
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        fclose(f);
        return bytes;
    }

    static bool write(const std::string &path, const void *bytes, size_t length)
    {
        FILE *f = fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        bool ok = fwrite(bytes, 1, length, f) == length;
        // fclose stands first so that it runs even after a short write. It also flushes the
        // buffer, so a failure there counts as a failed write.
        return fclose(f) == 0 && ok;
    }

private:
    static const char *sep()
    {
#if defined(_WIN32)
        return "\\";
#else
        return "/";
#endif
    }
    static void remove_tree(const std::string &dir)
    {
#if defined(_WIN32)
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::string name = data.cFileName;
                // Following ".." would take the deletion up into the parent folder.
                if (name == "." || name == "..") continue;
                std::string full = dir + "\\" + name;
                // DeleteFileA refuses read-only files. The attributes in data were read before
                // this call, so the directory test below still holds.
                SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) remove_tree(full);
                else DeleteFileA(full.c_str());
            } while (FindNextFileA(find, &data));
            FindClose(find);
        }
        // Succeeds only on an empty folder, so the contents go first and the search handle is
        // closed.
        RemoveDirectoryA(dir.c_str());
#else
        DIR *d = opendir(dir.c_str());
        if (d != nullptr) {
            while (struct dirent *e = readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                std::string full = dir + "/" + name;
                struct stat st;
                if (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_tree(full);
                else unlink(full.c_str());
            }
            closedir(d);
        }
        rmdir(dir.c_str());
#endif
    }
    std::string folder_;
};

// A second connection to the same file, as another tool would use it.
class OtherConnection {
public:
    explicit OtherConnection(const std::string &path)
    {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            // sqlite3_open usually returns a handle even when it fails, and that must be closed
            // too. The null pointer then makes the query methods return their failure values.
            sqlite3_close(db_);
            db_ = nullptr;
        }
        // Waits up to 3 seconds for a lock held by the store instead of failing at once.
        if (db_ != nullptr) sqlite3_busy_timeout(db_, 3000);
    }
    ~OtherConnection() { sqlite3_close(db_); }
    bool exec(const char *sql) { return db_ != nullptr && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    // The first column of the first row as an integer, or -1.
    long long scalar(const char *sql)
    {
        sqlite3_stmt *stmt = nullptr;
        // Also the answer for a failed query, so -1 can't be told from a stored -1.
        long long value = -1;
        if (db_ != nullptr && sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            value = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return value;
    }
    std::string text(const char *sql)
    {
        sqlite3_stmt *stmt = nullptr;
        // Stands for no row, a NULL value or a failed query; an empty string is a real result.
        std::string value = "<none>";
        if (db_ != nullptr && sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
            value = (const char *)sqlite3_column_text(stmt, 0);
        sqlite3_finalize(stmt);
        return value;
    }
    // The object keeps ownership, so callers must not close the handle. It is null if opening
    // failed.
    sqlite3 *db() { return db_; }

private:
    sqlite3 *db_ = nullptr;
};

// Sets the same leading bytes as HistoryFixture's record builders and zeroes the rest, so with
// equal arguments and kind it equals what key_of() takes from such a record.
inline StoredRecordKey make_key(uint8_t peer, uint8_t id, int32_t kind, int32_t item = 0)
{
    StoredRecordKey key;
    memset(&key, 0, sizeof(key));
    key.peer[0] = peer;
    key.id[0] = id;
    key.kind = kind;
    key.item = item;
    return key;
}

inline std::vector<uint8_t> bytes_of(size_t length, uint8_t fill)
{
    return std::vector<uint8_t>(length, fill);
}
