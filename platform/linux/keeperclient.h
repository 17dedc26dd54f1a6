// The program's side of the keeper (vessix-guard): finding or starting it,
// its requests and their replies, the events it passes and their answers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/linux/keeperprotocol.h"

namespace plat::keeper {

// What a program gets from the keeper.
struct Link {
    int events = -1;    // the connection, kept open for the program's life
    int requests = -1;  // the request channel
};

// Connects to the keeper listening in folder (the service's when empty); when
// none listens, program is given, folder is named and this process runs as
// root, starts it (it detaches and outlives the caller) and asks again.
// False with why set: no keeper, the keeper refused, or the keeper could not
// create the group (its capability missing).
bool Acquire(const std::string &program, const std::string &folder, Link &out, std::string &why);

// Makes a request and waits for its reply: 0 done, else an errno with why
// (the keeper's reason; ECONNRESET when the keeper is gone). Send may pass a
// descriptor with the request (fd, -1: none).
int Request(int requests, Kind kind, const std::string &path, std::string *why = nullptr);
// The two halves of Request, for a request whose reply is waited for later
// (the keeper works on it meanwhile): Send gives the request's number (0:
// the keeper is gone), waiting while the channel is full; value goes with
// it. Await waits for the reply of that number, handing every other reply
// that comes first to other (which may drop it).
uint64_t Send(int requests, Kind kind, const std::string &path, uint32_t value = 0, int fd = -1);
int Await(int requests, uint64_t id, std::string *why,
          const std::function<void(uint64_t id, int value, std::string &&why)> &other);
// Takes the replies that have come, without waiting, handing each to take
// (once: those of one datagram, the keeper's answer to what it took at
// once): false when the keeper is gone.
bool TakeReplies(int requests, const std::function<void(uint64_t id, int value, std::string &&text)> &take,
                 bool once = false);

// The next event, without waiting: 1 one came (fd: its descriptor), 0 none
// now, -1 the keeper is gone.
int ReceiveEvent(int events, Message &m, int &fd);
// Answers an event the keeper passed.
void SendAnswer(int events, uint64_t id, bool allow);

}  // namespace plat::keeper
