// The configuration file's parser: yajl callbacks over a stack of contexts,
// each a section code and the key (or "SYNC_CONFIG") that opened it. One
// parser reads one file into a SyncConfig, on one thread. Every refusal
// stores its message in the record's error text and stops the parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

#include "sync/app/config_file.h"

class SyncConfig::ConfigParser {
public:
    explicit ConfigParser(SyncConfig* config);
    virtual ~ConfigParser();
    ConfigParser(const ConfigParser&) = delete;
    ConfigParser& operator=(const ConfigParser&) = delete;

    bool Parse(const unsigned char* bytes, size_t length);

    // 0 refused, 1 known, 2 deprecated.
    int CheckKey(const std::string& name);
    bool CheckKeyContext(const std::string& name, int32_t code);
    // code: the section the value was met in.
    bool CheckKeyType(const std::string& name, int type, int32_t code);

    bool OnNull();
    bool OnBoolean(bool value);
    bool OnInteger(int64_t value);
    bool OnDouble(double value);
    bool OnString(const char* text, size_t length);
    bool OnStartMap();
    bool OnMapKey(const char* text, size_t length);
    bool OnEndMap();
    bool OnStartArray();
    bool OnEndArray();

private:
    struct Context {
        int32_t code = 0;
        std::string name;
        SharedFolder folder;
        // An entry map of trackers, relays or mobile_push_proxies.
        bool isAddressEntry = false;
        bool hasAddress = false;
        ServerAddress address;
        // The keys met so far in the map this context stands for.
        std::unordered_set<std::string> keys;
        // shared_folders: the entries begun so far, for naming one.
        size_t entriesBegun = 0;
    };

    bool Stop(std::string message);
    // "Invalid value '<number>' for key '<key>'".
    bool StopInvalidNumber(const std::string& key, int64_t number);
    void Push(int32_t code, std::string name);
    int64_t PerFolderId(const std::string& name) const;
    // 0 string, 1 integer, 2 boolean; -1 for a type the file cannot hold.
    int PerFolderJsonType(int64_t id) const;
    bool OnValue(int type, bool flag, int64_t number, const std::string& text);
    bool StoreGlobal(const std::string& key, int type, bool flag, int64_t number,
                     const std::string& text);
    bool StoreWebui(const std::string& key, int type, bool flag, const std::string& text);
    bool StoreFolderEntry(const std::string& key, int type, bool flag, const std::string& text);
    bool StoreManagement(const std::string& key, int type, bool flag, const std::string& text);
    bool StoreAddress(const std::string& key, int32_t code, const std::string& text);
    // False, with the message, for an entry without a secret or a folder.
    bool FinishFolderEntry(const SharedFolder& folder, size_t number);
    // A long file is read until a termination signal, not to its end.
    bool StopWhenAskedTo();
    // False, with the message, when an entry from `first` on has a secret
    // that makes no folder of the file (not a secret, or a device folder's).
    bool CheckFolderSecrets(size_t first);
    void AppendAddress(int32_t code, const ServerAddress& entry);

    SyncConfig* config_;  // not owned
    bool done_ = false;
    std::deque<Context> stack_;
};
