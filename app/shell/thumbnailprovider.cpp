// The thumbnail provider.

#include "app/shell/thumbnailprovider.h"

#include <QByteArray>
#include <QImage>

#include <cstring>

#include "app/host/log/applogger.h"
#include "app/provider/providercollection.h"
#include "app/provider/vessixprovider.h"
#include "app/shell/imagethumbnailhandler.h"
#include "app/shell/shellsupport.h"
#include "lib/support/strbuf.h"
#include "lib/support/strutil.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/path.h"

// Initialize chooses where the image comes from and GetThumbnail follows that choice, so
// Initialize has to run first. Either shellItem_ is set and the request is passed on to the
// shell's handler, or attributes_ holds the provider's answer and its hexadecimal text is decoded
// into a bitmap.
plat::HRESULT ThumbnailProvider::Initialize(plat::IShellItem *item, uint32_t)
{
    if (!item)
        return plat::E_INVALIDARG;
    try {
        plat::ComPtr<plat::IShellItem2> item2;
        plat::HRESULT hr = item->QueryInterface(plat::IShellItem2::kIid, item2.PutVoid());
        if (plat::Failed(hr))
            return hr;
        std::u16string path;
        hr = item2->GetDisplayName(plat::SIGDN_FILESYSPATH, &path);
        if (plat::Failed(hr))
            return hr;
        SHELL_LOG(LOG_INFO, this, "ThumbnailProvider::Initialize", u"Thumbnail requested for " + path);

        std::shared_ptr<VessixProvider> provider = ProviderCollection::Instance()->GetProviderByFilepath(path);
        if (!provider)
            return plat::E_UNEXPECTED;
        const uint32_t attributes = plat::GetFileAttributes(plat::WinPath(path));
        // INVALID_FILE_ATTRIBUTES has the offline bit set too, so it is ruled out first; a file
        // whose attributes cannot be read goes to the shell's handler.
        if (attributes != plat::INVALID_FILE_ATTRIBUTES && (attributes & plat::FILE_ATTRIBUTE_OFFLINE)) {
            attributes_ = provider->GetThumbnails(path);
        } else {
            shellItem_ = item2;
        }
        return plat::S_OK;
    } catch (...) {
        return shell::CaughtHResult();
    }
}

plat::HRESULT ThumbnailProvider::GetThumbnail(uint32_t size, plat::HBitmap *bitmap, uint32_t *alphaType)
{
    if (!bitmap || !alphaType)
        return plat::E_POINTER;
    *bitmap = nullptr;
    *alphaType = plat::WTSAT_UNKNOWN;
    // Both outputs are already reset here, so the catch block can tell from *bitmap whether there
    // is one to delete.
    try {
        if (shellItem_) {
            plat::ComPtr<plat::IThumbnailProvider> handler;
            plat::HRESULT hr = shellItem_->BindToHandler(nullptr, plat::BHID_ThumbnailHandler,
                                                         plat::IThumbnailProvider::kIid, handler.PutVoid());
            if (plat::Failed(hr))
                return hr;
            return handler->GetThumbnail(size, bitmap, alphaType);
        }
        auto thumb = attributes_.find("thumb");
        if (thumb == attributes_.end())
            return plat::S_OK;
        // The text ends at its first NUL byte.
        const std::string &hex = thumb->second;
        const size_t length = std::strlen(hex.c_str());
        StrBuf bytes;
        // Two digits make one byte: the text "FFD8" becomes the bytes FF D8.
        StrUtil::HexToBytes(StrPtr(hex.c_str(), static_cast<int>(length)), bytes);
        // fromRawData does not copy, so bytes must stay alive and unchanged until the decode is
        // done.
        const QImage image = QImage::fromData(QByteArray::fromRawData(bytes.Text(), bytes.Length()));
        if (image.isNull())
            return plat::S_OK;
        *bitmap = BitmapFromImage(image);
        // Without a bitmap the alpha type stays WTSAT_UNKNOWN.
        if (*bitmap)
            *alphaType = plat::WTSAT_ARGB;
        return plat::S_OK;
    } catch (...) {
        // A failed allocation or decode leaves no bitmap and is no failure.
        if (*bitmap) {
            plat::DeleteBitmap(*bitmap);
            *bitmap = nullptr;
        }
        *alphaType = plat::WTSAT_UNKNOWN;
        // Only the shell handler's path reports the exception; a stored image that fails counts as
        // having none.
        return shellItem_ ? shell::CaughtHResult() : plat::S_OK;
    }
}
