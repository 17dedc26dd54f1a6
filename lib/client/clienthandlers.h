// The client-side service handlers: each one runs a server call of the
// function table in clienthandlers.def. A handler reads the message through the
// Client (a StrDict), reports to the Client's current ClientUser and answers
// with Client::Confirm or an Invoke of its own; what it leaves in e ends the
// command (the dispatcher passes it to "errorHandler").
#pragma once

class Client;
class Error;
struct RpcDispatch;

// One declaration per handler; a handler named by several rows is declared
// once per row, which is harmless.
#define CLIENT_HANDLER(name, function) void function(Client *client, Error *e);
#include "lib/client/clienthandlers.def"
#undef CLIENT_HANDLER

// The dispatch table made from every row, ending with an empty row; the
// Client's constructor adds it to its service.
const RpcDispatch *ClientHandlerTable();
