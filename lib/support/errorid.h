// One message of the catalogue: a 32-bit code and a format text with %name%
// arguments. The code packs, from the lowest bit: number within the subsystem
// (10 bits), catalogue subsystem (6), generic class (8), argument count (4) and
// severity (4).
#pragma once

#include <cstdint>

enum ErrorSeverity {
    E_EMPTY = 0,    // no error
    E_INFO = 1,     // information
    E_WARN = 2,     // warning
    E_FAILED = 3,   // the operation failed
    E_FATAL = 4     // the operation cannot continue
};

// Generic classes: the kind of failure, for callers that react to the kind rather
// than to the single message.
enum ErrorGeneric {
    EV_NONE = 0,        // informational texts, most server messages
    EV_USAGE = 1,       // wrong arguments, usage texts
    EV_UNKNOWN = 2,     // unknown object
    EV_CONTEXT = 3,     // wrong context or state
    EV_ILLEGAL = 4,     // not allowed or not available
    EV_NOTYET = 5,      // not yet possible
    EV_PROTECT = 6,     // permission denied
    EV_EMPTY = 17,      // nothing found, nothing to do
    EV_FAULT = 33,      // internal fault
    EV_CLIENT = 34,     // client-side fault
    EV_ADMIN = 35,      // server administration
    EV_CONFIG = 36,     // client configuration
    EV_UPGRADE = 37,    // upgrade needed
    EV_COMM = 38,       // communication
    EV_TOOBIG = 39      // request too big
};

struct ErrorId {
    int code;
    const char *fmt;

    // The code of a message from its fields.
    static constexpr int MakeCode(int severity, int generic, int subsystem, int number, int argCount)
    {
        return static_cast<int>((static_cast<uint32_t>(severity & 0xF) << 28) |
                                (static_cast<uint32_t>(argCount & 0xF) << 24) |
                                (static_cast<uint32_t>(generic & 0xFF) << 16) |
                                (static_cast<uint32_t>(subsystem & 0x3F) << 10) |
                                static_cast<uint32_t>(number & 0x3FF));
    }

    int SubCode() const { return static_cast<int>(Bits() & 0x3FF); }
    int SubSystem() const { return static_cast<int>((Bits() >> 10) & 0x3F); }
    int Generic() const { return static_cast<int>((Bits() >> 16) & 0xFF); }
    int ArgCount() const { return static_cast<int>((Bits() >> 24) & 0xF); }
    int Severity() const { return static_cast<int>((Bits() >> 28) & 0xF); }
    // Subsystem and number together: two ids are the same message when these agree.
    int UniqueCode() const { return static_cast<int>(Bits() & 0xFFFF); }

private:
    uint32_t Bits() const { return static_cast<uint32_t>(code); }
};
