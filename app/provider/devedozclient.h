// Clients of the devEdoz pipe server in the same program:
//
// - the stdin bridge ("vessix client"): one JSON request per line of standard
//   input goes over the pipe to the running instance, each reply is copied to
//   standard output, until the input ends or the request "quit" arrives;
// - the start-up's pipe functions: opening the pipe with a deadline, one
//   transfer with a time-out, and asking the running instance to quit.
//
// The bridge reports its own failures as one JSON line with a numeric
// "result" and "error", and ends with that number: 0 input ended or quit,
// 1 the pipe could not be opened or written, 2 a request line was not usable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace plat {
class NamedPipe;
}

// The bridge on standard input and output.
int32_t DevEdozClientMain();
// The bridge on the given streams and pipe (tests).
int32_t DevEdozClientMain(std::istream &in, std::ostream &out, const std::string &pipeName);

// Opens the pipe; while every instance is busy, tries again every 250 ms at
// most until timeoutMs has passed. Null when there is no server, on another
// failure, or at the deadline.
plat::NamedPipe *ConnectToServicePipe(uint32_t timeoutMs, const std::string &pipeName);
// One write of length bytes, or one read of at most length bytes, that gives
// up after 5000 ms. True with *transferred set when it completed.
bool PipeTransferWithTimeout(plat::NamedPipe *pipe, bool write, void *buffer, size_t length, size_t *transferred);
// Asks the running instance to quit. True when it answered; reply then holds
// the answer with its line feed, without the NUL.
bool RequestServiceShutdown(std::string &reply, const std::string &pipeName);
