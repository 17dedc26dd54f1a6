// The virtual file service's log sink.

#include "app/provider/providerlog.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/text.h"

namespace provider_log {

namespace {

std::atomic<Sink> currentSink{nullptr};

// Errors and warnings of one label beyond kRepeatBurst within a window are
// left out and counted: a fault that repeats with every read (a server that
// refuses connections while programs keep reading) would otherwise push
// everything else out of the rolling log within minutes. The count is
// written before the first record of that label let through again.
constexpr int kRepeatBurst = 10;
constexpr std::chrono::milliseconds kDefaultRepeatWindow{10000};
std::atomic<int64_t> repeatWindowMs{kDefaultRepeatWindow.count()};

struct RepeatBucket {
    int64_t start = 0;
    int written = 0;
    uint64_t leftOut = 0;
};

std::mutex repeatMutex;
std::map<std::string, RepeatBucket> &RepeatBuckets()
{
    static auto *buckets = new std::map<std::string, RepeatBucket>;  // written to until the process ends
    return *buckets;
}

void Emit(int severity, const std::string &label, const std::string &text)
{
    Sink sink = currentSink.load();
    if (sink) {
        sink(severity, label, text);
        return;
    }
    if (severity <= kWarning)
        std::fprintf(stderr, "%s: %s\n", label.c_str(), text.c_str());
}

}  // namespace

void SetSink(Sink sink)
{
    currentSink = sink;
    // A new sink sees the records of its own time only.
    std::lock_guard<std::mutex> lock(repeatMutex);
    RepeatBuckets().clear();
}

void SetRepeatWindow(std::chrono::milliseconds window)
{
    repeatWindowMs = window.count() > 0 ? window.count() : kDefaultRepeatWindow.count();
    std::lock_guard<std::mutex> lock(repeatMutex);
    RepeatBuckets().clear();
}

void Write(int severity, const std::string &label, const std::string &text)
{
    if (severity > kWarning) {
        Emit(severity, label, text);
        return;
    }
    uint64_t leftOut = 0;
    {
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        std::lock_guard<std::mutex> lock(repeatMutex);
        RepeatBucket &bucket = RepeatBuckets()[label];
        if (bucket.written == 0 || now - bucket.start >= repeatWindowMs.load()) {
            leftOut = bucket.leftOut;
            bucket = RepeatBucket{now, 0, 0};
        }
        if (bucket.written >= kRepeatBurst) {
            ++bucket.leftOut;
            return;
        }
        ++bucket.written;
    }
    if (leftOut > 0)
        Emit(severity, label,
             std::to_string(leftOut) + " more error or warning record(s) of " + label + " were left out");
    Emit(severity, label, text);
}

void Write(int severity, const std::string &label, const std::u16string &text)
{
    Write(severity, label, plat::Utf16ToUtf8Lenient(text));
}

}  // namespace provider_log
