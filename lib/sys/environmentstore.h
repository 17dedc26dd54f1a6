// EnvironmentStore: the value of a configuration variable and where it came
// from. Each name is resolved once, through the sources in order of
// precedence, and the answer is cached with its source:
//
//   ENV_CONFIG   a config file found through ZQCONFIG (file sources)
//   ENV_SERVICE  the service's registry key (service mode only)
//   ENV_PROCESS  the process environment
//   ENV_ENVIRO   the environment file named by ZQENVIRO (file sources)
//   ENV_USER     the current user's key  software\vantorix\environment
//   ENV_MACHINE  the local machine's key software\vantorix\environment
//
// The two file sources are supplied by an EnvironmentFileSource registered
// for the process; without one, lookups skip them and Set goes straight to the
// registry. A store belongs to one thread; another thread takes a copy.
#pragma once

#include <cstdint>

#include "lib/support/strbuf.h"

class Error;
class EnvironmentStore;
class StrArray;
class VarArray;

enum EnvironmentSource {
    ENV_CONFIG = 1,
    ENV_SERVICE = 2,
    ENV_PROCESS = 3,
    ENV_ENVIRO = 4,
    ENV_USER = 5,
    ENV_MACHINE = 6,
    ENV_UNSET = 7,  // looked up everywhere, found nowhere
    ENV_NEW = 8     // not yet resolved
};

// One cached variable.
struct EnvironmentEntry {
    StrBuf name;    // as first asked for
    StrBuf value;   // empty: no value
    int source = ENV_NEW;
    StrBuf origin;  // the file that supplied the value, else empty
    bool resolved = false;
};

// A registry key the store reads or writes: a root and a sub-key path.
struct RegistryKey {
    enum Root { HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE };
    Root root = HKEY_CURRENT_USER;
    StrBuf path;
};

// The config files and the environment file, supplied later by the file
// layer's configuration code. The store calls it at these points.
class EnvironmentFileSource {
public:
    virtual ~EnvironmentFileSource() = default;
    // The store has just created its cache: load the environment file into it.
    virtual void LoadEnviroFile(EnvironmentStore &store) = 0;
    // The first chance at EnvironmentStore::Set (value null or empty deletes);
    // true when the environment file took the request. Warnings and errors go
    // to e; a warning or worse stops the store from writing the registry.
    virtual bool WriteEnviroFile(EnvironmentStore &store, const char *name, const char *value,
                                 Error *e) = 0;
    // (Re)loads the config files for a working directory.
    virtual void LoadConfig(EnvironmentStore &store, const StrPtr &directory, bool checkNames) = 0;
    // The environment file in force, or null.
    virtual const StrPtr *GetEnviroFile(EnvironmentStore &store) = 0;
    // A new environment-file path (null: fall back to ZQENVIRO).
    virtual void SetEnviroFile(EnvironmentStore &store, const StrPtr *path) = 0;
};

class EnvironmentStore {
public:
    EnvironmentStore();
    // A copy for another thread: the cache, config-file list, keys, service-key
    // path, charset and load count; configFile, enviroFile and serviceName
    // start empty.
    EnvironmentStore(const EnvironmentStore &other);
    EnvironmentStore &operator=(const EnvironmentStore &) = delete;
    ~EnvironmentStore();

    // The value after resolution; null when the variable has no value or an
    // empty one. Valid until the entry changes or the cache is dropped.
    const char *Get(const char *name);
    // The value came from a registry key (service, user or machine).
    bool IsFromRegistry(const char *name);
    // The value unless it came from a config file or a registry key: such a
    // value is replaced by the service key's or the environment's, or dropped.
    const char *GetWithoutRegistry(const char *name);
    // Stores a variable (in the environment file, else the write key), or
    // deletes it when value is null or empty. Warns when the environment hides
    // the registry's value and about names of the family that are unknown.
    void Set(const char *name, const char *value, Error *e);

    // Service mode: the process-wide service name, the service's Parameters
    // key as the first source and as the key Set writes. Null leaves service
    // mode for this store (Set writes the machine key). With check, false when
    // the service key does not exist.
    bool SetServiceName(const char *name, bool check);
    static const char *GetServiceName();

    int GetCharSet() const { return charSet; }
    // Stores the charset and drops the cache, so the next lookup reloads.
    void SetCharSet(int id);

    // USERPROFILE when set, else the user's profile directory; without one
    // trailing separator. True when not empty.
    bool GetHome(StrBuf &out);
    // The C runtime's current locale name; out unchanged when there is none.
    void GetCurrentLocale(StrBuf &out);

    // A name of the known table (under the case rule), or "ZQ_" + a server
    // address + "_CHARSET".
    static bool IsKnownVariable(const char *name);

    // --- The file sources -------------------------------------------------------
    static void SetFileSource(EnvironmentFileSource *source);
    static EnvironmentFileSource *GetFileSource();

    void LoadConfig(const StrPtr &directory, bool checkNames);
    // configFile, set to "noconfig" first when empty.
    const StrBuf &GetConfigFile();
    const StrPtr *GetEnviroFile();
    void SetEnviroFile(const StrPtr *path);

    // For the file sources: the entry of a name, resolved (the cache is
    // created when missing); the cache's entries; removal of every entry whose
    // source is minSource or higher (0: all); the store's file fields.
    EnvironmentEntry *Resolve(const char *name);
    bool HasCache() const { return cache != nullptr; }
    int EntryCount() const;
    EnvironmentEntry *EntryAt(int i) const;
    void RemoveEntries(int minSource);
    void DeleteCache();
    StrBuf &ConfigFile() { return configFile; }
    StrArray &ConfigFiles() { return *configFiles; }
    StrBuf &EnviroFile() { return enviroFile; }
    uint64_t &Loads() { return loads; }
    const StrBuf &ServiceName() const { return serviceName; }
    bool InServiceMode() const { return serviceKey != nullptr; }

    // The path of the user and machine keys.
    static const char *const EnvironmentKeyPath;

private:
    void MakeCache();
    EnvironmentEntry *Find(const char *name) const;
    EnvironmentEntry *Add(const char *name);
    void Lookup(EnvironmentEntry *entry);
    bool ReadProcess(const char *name, StrBuf &out) const;
    bool ReadRegistry(const RegistryKey &key, const char *name, StrBuf &out) const;
    bool ReadMachine(const char *name, StrBuf &out) const;
    void ExpandHome(EnvironmentEntry *entry);

    VarArray *cache;
    StrBuf configFile;
    StrArray *configFiles;
    StrBuf enviroFile;
    StrBuf serviceName;
    uint64_t loads;
    RegistryKey writeKey;  // a copy of the key Set writes
    RegistryKey *serviceKey;
    RegistryKey *userKey;
    RegistryKey *machineKey;
    StrBuf serviceKeyPath;
    int charSet;
};
