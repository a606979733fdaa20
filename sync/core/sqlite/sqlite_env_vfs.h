// An SQLite file system that makes a connection's file calls through the Env
// of the database's owner, so that a failing disk reaches SQLite as it would
// for real. Each object registers its own file system, under a name of its
// own and never as the default one, for as long as it lives; one connection
// opened on it uses it.
//
// SQLite's default file system still opens each file and keeps its locks
// (the connection runs in exclusive locking mode, so no other connection of
// the process shares the file); the data of a named file goes through a
// descriptor of the Env: reads, writes, truncation, size and flushes, and the
// removal of a journal. Files without a name (SQLite's scratch files) stay
// with the default file system. Pages are never mapped into memory.
//
// Threads: the file system is used by its connection's thread; it must
// outlive the connection.
#pragma once

#include <sqlite3.h>

#include <string>

#include "sync/util/files/env.h"

class SQLiteEnvVfs {
public:
    explicit SQLiteEnvVfs(Env& env);
    ~SQLiteEnvVfs();
    SQLiteEnvVfs(const SQLiteEnvVfs&) = delete;
    SQLiteEnvVfs& operator=(const SQLiteEnvVfs&) = delete;

    // The name to open a connection with; null when registration failed.
    const char* GetName() const { return registered_ ? name_.c_str() : nullptr; }
    Env& GetEnv() const { return env_; }
    sqlite3_vfs* GetBase() const { return base_; }

private:
    Env& env_;
    sqlite3_vfs* base_ = nullptr;
    std::string name_;
    sqlite3_vfs vfs_{};
    bool registered_ = false;
};
