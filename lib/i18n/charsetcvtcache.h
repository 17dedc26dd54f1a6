// One converter per pair of charsets, made on first use and kept for the life of
// a connection. The cache owns what it holds.
#pragma once

class CharSetCvt;

class CharSetCvtCache {
public:
    CharSetCvtCache() = default;
    CharSetCvtCache(const CharSetCvtCache &) = delete;
    CharSetCvtCache &operator=(const CharSetCvtCache &) = delete;
    ~CharSetCvtCache();

    // The converter for (from, to), or null when there is none. The caller must
    // not delete it. A cached converter comes back with its error cleared; its
    // counters and mark state are as the last user left them.
    CharSetCvt *Get(int from, int to);

private:
    CharSetCvt **fromUtf8 = nullptr;    // by target id
    CharSetCvt **toUtf8 = nullptr;      // by source id
};
