// The transfer registry and its companions.

#include "app/provider/transferregistry.h"

#include "app/provider/bufferedclientuser.h"

void ThrowIfFailed(plat::HRESULT hr)
{
    if (plat::Failed(hr))
        throw HResultError(hr, plat::HResultMessage(hr));
}

TransferRegistry &Transfers()
{
    static TransferRegistry *registry = new TransferRegistry;  // outlives every fetch, also at exit
    return *registry;
}

bool OtherTransferOnPath(const std::u16string &path, const BufferedClientUser *self)
{
    for (const auto &[key, user] : Transfers().transfers)
        if (user != self && user && user->Path() == path)
            return true;
    return false;
}

bool ClaimFinalTransferState(const std::u16string &path, const BufferedClientUser *self)
{
    TransferRegistry &registry = Transfers();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (OtherTransferOnPath(path, self)) {
        registry.deferredFinalStatePaths.insert(path);
        return false;
    }
    return true;
}

ResidualRange ComputeResidualRange(uint64_t delivered, uint64_t offset, uint64_t length)
{
    uint64_t start = std::max(delivered, offset);
    uint64_t end = offset + length;
    if (start < end)
        return {true, start, end - start};
    return {false, end, 0};
}

TransferRegistration::TransferRegistration(int64_t transferKey_, BufferedClientUser *user_)
    : transferKey(transferKey_), user(user_)
{
    TransferRegistry &registry = Transfers();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.transfers.emplace(transferKey, user);
}

TransferRegistration::~TransferRegistration()
{
    TransferRegistry &registry = Transfers();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto [first, last] = registry.transfers.equal_range(transferKey);
    for (auto it = first; it != last; ++it)
        if (it->second == user) {
            registry.transfers.erase(it);
            break;
        }
}
