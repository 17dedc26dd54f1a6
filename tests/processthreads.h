// The threads of the test's own process, from /proc/self/task, and waiting
// with a bound for a condition: for tests that check that a stop leaves no
// thread of its own behind.
#pragma once

#include <chrono>
#include <dirent.h>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace vxthreads {

// The thread ids of this process.
inline std::set<std::string> Tasks()
{
    std::set<std::string> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (struct dirent *ent = readdir(d))
            if (ent->d_name[0] != '.')
                ids.insert(ent->d_name);
        closedir(d);
    }
    return ids;
}

// The threads of now that were not there before (other threads may have
// ended meanwhile).
inline std::set<std::string> NewTasks(const std::set<std::string> &before)
{
    std::set<std::string> added;
    for (const std::string &id : Tasks())
        if (!before.count(id))
            added.insert(id);
    return added;
}

// Whether done() became true within the limit.
inline bool Within(std::chrono::milliseconds limit, const std::function<bool()> &done)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether every thread that was not there before is gone within the limit: a
// thread just joined may still be listed for a moment while the kernel ends
// it; one left running stays.
inline bool NoNewTasksWithin(const std::set<std::string> &before,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(2000))
{
    return Within(limit, [&] { return NewTasks(before).empty(); });
}

}  // namespace vxthreads
