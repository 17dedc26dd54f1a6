// Removing the kernel objects a test's guards leave behind.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace hosttest {

// The toolkit's named shared memory is a System V object keyed by ftok() of a
// file in the temporary folder. A process killed while holding one leaves it
// in the kernel, and once the folder is gone a later file that reuses its
// inode would meet it under another name. Removes the segments of the
// folder's files; call it before the folder is removed.
inline void RemoveKernelObjectsOf(const std::string &folder)
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec))
            continue;
        const key_t key = ftok(entry.path().c_str(), 'Q');
        if (key == -1)
            continue;
        // Only a segment nobody has attached: an object of another run whose
        // file happens to give the same key stays untouched while in use.
        // Semaphores stay: the kernel undoes a dead holder's count, and
        // removing one under a waiter would leave it recreated at zero.
        const int shm = shmget(key, 0, 0);
        shmid_ds info{};
        if (shm != -1 && shmctl(shm, IPC_STAT, &info) == 0 && info.shm_nattch == 0)
            shmctl(shm, IPC_RMID, nullptr);
    }
}

}  // namespace hosttest
