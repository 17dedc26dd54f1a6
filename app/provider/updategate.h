// The placeholder update gate and the revision attribute around a dehydrating
// update.
//
// While CreatePlaceholder dehydrates and re-identifies a placeholder, the file
// briefly carries no revision attribute and then new identity attributes. It
// registers the path in the gate first; a hydration of the same path waits on
// the gate until the entry is released, so that it reads the new attributes
// rather than a half-written set. An entry that is never released goes stale
// 60 seconds after its last registration.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class PlaceholderUpdateGate {
public:
    // Steady-clock nanoseconds; tests inject their own.
    using Clock = std::function<int64_t()>;
    static constexpr int64_t kEntryLifetimeNs = 60'000'000'000;

    explicit PlaceholderUpdateGate(Clock clock = nullptr);

    // The key of a path: no "\\?\", '/' turned into '\', upper case, so the
    // long and the short form and any letter case meet one entry.
    static std::u16string Key(const std::u16string &path);
    int64_t Now() const { return clock(); }

    void Register(const std::u16string &path, int64_t now);
    // True when the path had an entry; the last release wakes the waiters.
    bool Release(const std::u16string &path);
    // 0 no entry, 1 the entry went away while waiting, 2 the entry outlived its
    // deadline, 3 waitLimit passed first.
    int Wait(const std::u16string &path, int64_t waitLimit, int64_t now);
    // Entries held (tests).
    size_t Count();

private:
    struct Entry {
        int32_t count = 0;
        int64_t deadline = 0;
    };
    Clock clock;
    // Longest real-time wait between two clock readings: unbounded on the
    // steady clock; short with an injected clock, whose time does not follow
    // the wall clock, so a test never sleeps for the simulated time.
    int64_t waitSliceNs;
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::u16string, Entry> entries;
};

// The process-wide gate, on the steady clock.
PlaceholderUpdateGate &UpdateGate();
int64_t SteadyNowNs();

std::u16string UpdateGateKey(const std::u16string &path);
void UpdateGateRegister(const std::u16string &path, int64_t now);
bool UpdateGateRelease(PlaceholderUpdateGate &gate, const std::u16string &path);
int UpdateGateWait(const std::u16string &path, int64_t waitLimit, int64_t now);
void LogUpdateGateWait(int result, const std::u16string &path);

// Releases the path when it leaves scope still armed.
class UpdateGateGuard {
public:
    UpdateGateGuard(PlaceholderUpdateGate &gate, std::u16string path, bool armed)
        : gate(gate), path(std::move(path)), armed(armed) {}
    ~UpdateGateGuard()
    {
        if (armed)
            UpdateGateRelease(gate, path);
    }
    UpdateGateGuard(const UpdateGateGuard &) = delete;
    UpdateGateGuard &operator=(const UpdateGateGuard &) = delete;
    void Arm() { armed = true; }
    void Disarm() { armed = false; }

private:
    PlaceholderUpdateGate &gate;
    std::u16string path;
    bool armed;
};

// Removes USER.ZQ.REV from the file, keeping its value in savedRevision; true
// when the file no longer carries one (also when it had none).
bool RetractRevisionAttrForDehydrate(const std::u16string &path, std::string &savedRevision);
// Puts a retracted revision back (nothing when savedRevision is empty).
void RestoreRevisionAttr(const std::u16string &path, const std::string &savedRevision);
// Whether every byte of the placeholder is on disk.
bool PlaceholderFullyResident(const std::u16string &path);
