// A descriptor that an event stands for (Linux side only): while an
// operation runs whose completion sets the event, a wait on the event polls
// the operation's descriptor as well and, when it is ready, lets the
// operation's owner finish it on the waiting thread. The thread that waits is
// then the one woken, and no other thread has to carry the operation.
#pragma once

namespace plat {

class Event;

namespace eventsource {

// Called on the waiting thread (no lock of the event held) when the
// descriptor is ready: finishes the operation and sets the event, or does
// nothing when the operation has ended meanwhile.
using Advance = void (*)(Event *event, int fd, short revents);

// The event's operation waits on fd for events (poll's bits). One source per
// event; a new one replaces the old.
void Attach(Event *event, int fd, short events, Advance advance);
// The operation has ended: waits no longer poll its descriptor.
void Detach(Event *event);

}  // namespace eventsource

}  // namespace plat
