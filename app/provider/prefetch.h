// Small placeholders printed together. A read-ahead worker that is about to
// hydrate several small placeholders of a folder one after another first
// prints them all with one print on one pooled connection: one round trip
// to the server for the lot instead of one per file. What arrives is held
// in memory, keyed by the server's address, the content's MD5 and its size,
// while the worker hydrates them; each hydration's fetch (the worker's own,
// or a program's that got there first) takes the bytes from there when they
// have the digest the placeholder's sync recorded, and prints on its own
// otherwise. Only placeholders whose bytes on disk are the bytes the server
// stores, and that carry their digest, are printed ahead.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace prefetch {

// At most this many bytes are printed ahead by one batch, and only files of
// at most kFileBytes: for a larger file the round trip is a small part of its
// fetch, and a stream straight into the placeholder costs less than the
// stop in memory.
constexpr uint64_t kBatchBytes = 1 << 20;
constexpr uint64_t kFileBytes = 64 << 10;

// A batch's print that receives nothing for this long is given up (the
// fetches print on their own, each with its own keep-alive).
constexpr std::chrono::milliseconds kDefaultStallTimeout{5000};
void SetStallTimeout(std::chrono::milliseconds timeout);

// The content printed ahead for the placeholders of one batch, held until
// the batch ends.
class Batch {
public:
    // Starts the print of those of paths (Windows paths of placeholders)
    // that may be printed ahead, when there are two or more of one server
    // and user, on a worker of the thread pool; nothing is printed
    // otherwise. From then until the print ends, a fetch of one of them
    // waits for it. Never fails: a print that goes wrong or stalls leaves
    // the fetches to print on their own.
    explicit Batch(const std::vector<std::u16string> &paths);
    // Waits for the print, then lets go of what it brought.
    ~Batch();
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;

    // Files whose content is held, once the print has ended.
    size_t Held() const;

    struct Print;  // the print under way, shared with its thread

private:
    std::shared_ptr<Print> print_;
};

// The content printed ahead from the server at port whose MD5 is digest
// (hexadecimal, either case) and whose length is size; null when none is held.
std::shared_ptr<const std::string> Find(const std::string &port, const std::string &digest, uint64_t size);

}  // namespace prefetch
