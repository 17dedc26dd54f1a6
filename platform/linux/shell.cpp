// Shell items, selections, bitmaps and the shell's thumbnail handler hook.

#include "platform/shell.h"

#include <mutex>
#include <new>

#include "platform/error.h"
#include "platform/fileinfo.h"
#include "platform/path.h"

namespace plat {

namespace {

// Held just long enough to copy, replace or test the factory, not while the factory runs.
std::mutex thumbnailHandlerMutex;
SystemThumbnailHandlerFactory systemThumbnailHandler;

class ShellPathItem final : public ComObject<IShellItem2> {
public:
    explicit ShellPathItem(std::u16string path) : path_(std::move(path)) {}

    HRESULT GetDisplayName(uint32_t form, std::u16string *name) override
    {
        if (!name)
            return E_POINTER;
        // The path is returned as it was given at creation; it is not made absolute here.
        if (form == SIGDN_FILESYSPATH) {
            *name = path_;
        } else if (form == SIGDN_NORMALDISPLAY) {
            // For "/a/b.txt" the last separator is at index 2, so the name is "b.txt". A path
            // without a separator is its own name, and one that ends in a separator gives an empty
            // name.
            const size_t slash = path_.find_last_of(u"\\/");
            *name = slash == std::u16string::npos ? path_ : path_.substr(slash + 1);
        } else {
            return E_INVALIDARG;
        }
        return S_OK;
    }

    HRESULT BindToHandler(IUnknown *, const Guid &handler, const IID &iid, void **out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (handler != BHID_ThumbnailHandler)
            return E_NOINTERFACE;
        // The factory is copied under the lock and called after it is released. It may therefore
        // call SetSystemThumbnailHandler itself without deadlock, and a replacement made meanwhile
        // cannot destroy the callable in use.
        SystemThumbnailHandlerFactory factory;
        {
            std::lock_guard<std::mutex> lock(thumbnailHandlerMutex);
            factory = systemThumbnailHandler;
        }
        if (!factory)
            return REGDB_E_CLASSNOTREG;
        return factory(path_, iid, out);
    }

private:
    std::u16string path_;
};

class ShellItemList final : public ComObject<IShellItemArray> {
public:
    explicit ShellItemList(std::vector<ComPtr<IShellItem>> items) : items_(std::move(items)) {}

    HRESULT GetCount(uint32_t *count) override
    {
        if (!count)
            return E_POINTER;
        *count = static_cast<uint32_t>(items_.size());
        return S_OK;
    }
    HRESULT GetItemAt(uint32_t index, IShellItem **item) override
    {
        if (!item)
            return E_POINTER;
        *item = nullptr;
        if (index >= items_.size())
            return E_INVALIDARG;
        *item = ComPtr<IShellItem>(items_[index]).Detach();
        // The pointer detached above comes from a temporary copy, so the caller gets a reference
        // of its own and the list keeps its entry.
        return S_OK;
    }

private:
    std::vector<ComPtr<IShellItem>> items_;
};

}  // namespace

HBitmap CreateArgbBitmap(int32_t width, int32_t height, std::vector<uint32_t> pixels)
{
    // The sign tests come first because a negative size would turn huge in the cast to size_t. A 3
    // by 2 bitmap needs exactly 6 pixels.
    if (width < 1 || height < 1 || pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The caller owns the object until it passes it to DeleteBitmap.
    auto *bitmap = new (std::nothrow) BitmapObject;
    if (!bitmap) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    bitmap->width = width;
    bitmap->height = height;
    bitmap->pixels = std::move(pixels);
    return bitmap;
}

void DeleteBitmap(HBitmap bitmap) { delete bitmap; }

HRESULT SHCreateItemFromParsingName(const std::u16string &path, IUnknown *, const IID &iid, void **out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // Existence is checked once, here; the item does not notice if the file goes away later.
    if (GetFileAttributes(WinPath(path)) == INVALID_FILE_ATTRIBUTES)
        return HResultFromLastError();
    try {
        auto item = MakeComObject<ShellPathItem>(path);
        // The caller's reference comes from QueryInterface; the local one ends on return, so an
        // unsupported iid leaves no object behind.
        return item->QueryInterface(iid, out);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT SHCreateShellItemArrayFromItems(const std::vector<IShellItem *> &items, IShellItemArray **out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    try {
        // Built in a local list, so a null element part way leaves *out null and drops what was
        // collected. An empty input gives an empty array, not an error.
        std::vector<ComPtr<IShellItem>> held;
        for (IShellItem *item : items) {
            if (!item)
                return E_INVALIDARG;
            held.emplace_back(item);
        }
        *out = MakeComObject<ShellItemList>(std::move(held)).Detach();
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void SetSystemThumbnailHandler(SystemThumbnailHandlerFactory factory)
{
    std::lock_guard<std::mutex> lock(thumbnailHandlerMutex);
    // An empty factory removes the handler, after which BindToHandler answers REGDB_E_CLASSNOTREG.
    systemThumbnailHandler = std::move(factory);
}

bool HasSystemThumbnailHandler()
{
    std::lock_guard<std::mutex> lock(thumbnailHandlerMutex);
    return static_cast<bool>(systemThumbnailHandler);
}

}  // namespace plat
