// A point in time (seconds since 1970-01-01 00:00 UTC and nanoseconds) with its
// text form, and the identities of the calling thread and process.
#pragma once

#include <cstdint>

class DateTime {
public:
    // Bytes DateTime::Format needs, the NUL included.
    static constexpr int FormatSize = 30;

    DateTime() : seconds(0), nanos(0) {}
    explicit DateTime(int64_t s, int ns = 0) : seconds(s), nanos(ns) {}

    // Seconds since the epoch, whole.
    static int64_t Now();
    // The current time to the millisecond (nanoseconds carry milliseconds x 1,000,000).
    static void NowHighPrecision(DateTime *out);

    // Local time as "YYYY/MM/DD hh:mm:ss nnnnnnnnn" into out (at least FormatSize
    // bytes). A time that cannot be shown as a local calendar date of four-digit
    // year gives "1970/01/01".
    void Format(char *out) const;

    // File times are kept in UTC: the zone offset these apply is 0, so both give
    // their argument back. ComputeZoneOffset is the start-up hook that sets it.
    static void ComputeZoneOffset();
    static int64_t LocalToUtc(int64_t s);
    static int64_t UtcToLocal(int64_t s);

    void Set(int64_t s, int ns = 0) { seconds = s; nanos = ns; }
    void Copy(const DateTime &other) { seconds = other.seconds; nanos = other.nanos; }
    // True when this time comes after other.
    bool IsLater(const DateTime &other) const
    { return seconds > other.seconds || (seconds == other.seconds && nanos > other.nanos); }

    int64_t GetSeconds() const { return seconds; }
    int GetNanos() const { return nanos; }

private:
    int64_t seconds;
    int nanos;
};

uint32_t CurrentThreadId();
uint32_t CurrentProcessId();
