// Digests of the windows of large files that ranged prints send.
//
// A print sends its digest before its bytes, so a window's digest costs the
// whole window's digest time before the first byte goes out. A server that
// keeps its digests has them ready; this one keeps each window's digest once
// worked out, and since a print of one window is usually followed by a print
// of the window after it (a reader working through the file), it works out
// the digest of that next window on a thread of its own while the first is
// sent.
#pragma once

#include <cstddef>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

namespace vxtest {

class RangeDigests {
public:
    RangeDigests() = default;
    ~RangeDigests() { Drain(); }
    RangeDigests(const RangeDigests &) = delete;
    RangeDigests &operator=(const RangeDigests &) = delete;

    // Windows smaller than this are not kept nor worked out ahead.
    static constexpr size_t kMinimum = 1 << 20;
    // At most this many windows are kept.
    static constexpr size_t kKept = 256;

    // The MD5 (as TestFixture::Md5Hex gives it) of size bytes of content from offset on.
    std::string Get(std::string_view content, size_t offset, size_t size);
    // Starts the digest of size bytes of content from offset on, for a later
    // Get. content must stay put until Drain.
    void Ahead(std::string_view content, size_t offset, size_t size);
    // Waits for the digests worked out ahead and forgets every kept one (the
    // contents they were taken of may change now).
    void Drain();

private:
    using Key = std::tuple<const char *, size_t, size_t, size_t>;
    std::mutex mutex;
    std::map<Key, std::shared_future<std::string>> kept;
};

}  // namespace vxtest
