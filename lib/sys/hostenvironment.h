// HostEnvironment: the machine and the user the library runs for. Each call
// takes an EnvironmentStore (or null: a temporary one with default settings)
// so that a configured variable overrides what the system reports.
#pragma once

class EnvironmentStore;
class Error;
class StrBuf;

class HostEnvironment {
public:
    // PWD, else the process's working directory in the store's charset.
    // Always true.
    static bool GetWorkingDirectory(StrBuf &out, EnvironmentStore *store);
    // The host name; false when no source gives one.
    static bool GetHostName(StrBuf &out);
    // USERNAME, else the account's name; false when the system call fails.
    static bool GetLoginName(StrBuf &out, EnvironmentStore *store);
    // ZQTICKETS, else home + "\zqtickets.txt"; true when not empty.
    static bool GetTicketFilePath(StrBuf &out, EnvironmentStore *store);
    // ZQTRUST, else home + "\zqtrust.txt"; true when not empty.
    static bool GetTrustFilePath(StrBuf &out, EnvironmentStore *store);

    // The process's working directory in UTF-8 (Unicode charsets) or the ANSI
    // code page, with an upper-case drive letter made lower case. False, with
    // out unchanged, when it cannot be read. e is never filled.
    static bool GetCurrentDirectory(StrBuf &out, Error *e, int charSet);
    static bool GetCurrentDirectoryDefault(StrBuf &out, int charSet);
};
