// Writes of user attributes on files their owner may not write, without a
// change of the file's mode. Linux lets only a writer change `user.*`
// attributes, the file's owner included, where Windows keeps a read-only
// file's state and EAs changeable. A process in a user namespace of its own,
// with this user's ids mapped to themselves, holds CAP_DAC_OVERRIDE over the
// files of those ids, which passes that check; a multithreaded process cannot
// enter one, so a child made for it on first need does the writes on the
// descriptors handed to it. Shared by the cloud-files sources and the EA
// layer; not part of the platform interface.
#pragma once

#include <cstddef>

namespace plat::ownerwriter {

// Sets (value non-null) or removes (value null; a missing attribute is no
// failure) the attribute name of fd's file (any descriptor, also O_PATH)
// through the writer: 0, or -1 with errno. ENOSYS when there is no writer to
// be had (user namespaces refused, the writer gone), and the caller lifts the
// mode instead; EACCES when the writer may not write that file either (a
// group that is not this user's).
int Write(int fd, const char *name, const void *value, size_t size);

// Opens fd's file (any descriptor, also O_PATH) for reading and writing
// through the writer, whatever its mode; the descriptor, or -1 with errno
// (ENOSYS: no writer; EWOULDBLOCK: a lease is held, wait for it as an open
// would and ask again). The writer is another process: the open raises the
// events of another process's open, so it is asked only for a file that is
// not watched.
int OpenWritable(int fd);

}  // namespace plat::ownerwriter
