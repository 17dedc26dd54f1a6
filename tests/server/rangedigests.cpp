/*
 * Keeps MD5 digests of content windows in one mutex-guarded map, keyed by the content's address
 * and length and by the window. Get looks there before it works a digest out itself, and waits for
 * one that Ahead has started. Drain empties the map.
 */
#include "server/rangedigests.h"

#include "server/testfixture.h"

namespace vxtest {

std::string RangeDigests::Get(std::string_view content, size_t offset, size_t size)
{
    const Key key(content.data(), content.size(), offset, size);
    std::shared_future<std::string> ready;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = kept.find(key);
        if (it != kept.end())
            ready = it->second;
    }
    if (ready.valid())
        return ready.get();
    std::string digest = TestFixture::Md5Hex(content.substr(offset, size));
    if (size >= kMinimum) {
        std::promise<std::string> done;
        done.set_value(digest);
        std::lock_guard<std::mutex> lock(mutex);
        // emplace leaves an entry that Ahead stored meanwhile as it is.
        if (kept.size() < kKept)
            kept.emplace(key, done.get_future().share());
    }
    return digest;
}

void RangeDigests::Ahead(std::string_view content, size_t offset, size_t size)
{
    // The offset test comes first, as the unsigned subtraction would otherwise wrap.
    if (size < kMinimum || offset >= content.size() || content.size() - offset < size)
        return;
    const Key key(content.data(), content.size(), offset, size);
    std::lock_guard<std::mutex> lock(mutex);
    if (kept.count(key) || kept.size() >= kKept)
        return;
    kept[key] = std::async(std::launch::async, [content, offset, size] {
                    return TestFixture::Md5Hex(content.substr(offset, size));
                }).share();
}

void RangeDigests::Drain()
{
    std::map<Key, std::shared_future<std::string>> forgotten;
    {
        std::lock_guard<std::mutex> lock(mutex);
        forgotten.swap(kept);
    }
    // Waited for outside the lock, so other callers are not blocked.
    for (auto &[key, digest] : forgotten)
        digest.wait();
}

}  // namespace vxtest
