#include "lib/client/clienthandlers.h"

#include "lib/client/client.h"
#include "lib/rpc/rpcservice.h"

namespace {

// The dispatcher calls handlers with its Rpc; every Rpc that carries this
// table is a Client, so each row gets a small adapter that restores the type.
template <void (*Handler)(Client *, Error *)>
void Adapt(Rpc *rpc, Error *e)
{
    Handler(static_cast<Client *>(rpc), e);
}

const RpcDispatch clientHandlers[] = {
#define CLIENT_HANDLER(name, function) { name, Adapt<function> },
#include "lib/client/clienthandlers.def"
#undef CLIENT_HANDLER
    { nullptr, nullptr }
};

} // namespace

const RpcDispatch *ClientHandlerTable()
{
    return clientHandlers;
}
