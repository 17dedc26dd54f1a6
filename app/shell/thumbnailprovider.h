// Thumbnails of workspace files for the shell. A placeholder whose content
// is not on the disk shows the image the server keeps with the file (its
// "thumb" attribute, as hexadecimal text), so nothing is downloaded; a file
// whose content is present goes to the shell's own handler for it.
#pragma once

#include <map>
#include <string>

#include "platform/com.h"
#include "platform/shell.h"

class ThumbnailProvider final : public plat::ComObject<plat::IInitializeWithItem, plat::IThumbnailProvider> {
public:
    static constexpr plat::CLSID kClsid = plat::ParseGuid("24287FCE-A813-46F9-9130-45BD1EC092AB");

    // Finds the item's workspace (none: E_UNEXPECTED) and, for a dehydrated
    // placeholder, asks the server for its attributes; otherwise keeps the
    // item for the shell's handler. The access mode is not used.
    plat::HRESULT Initialize(plat::IShellItem *item, uint32_t mode) override;
    // The image at its own size (the requested size is not used for stored
    // images): S_OK with no bitmap when the server keeps none or it does not
    // decode.
    plat::HRESULT GetThumbnail(uint32_t size, plat::HBitmap *bitmap, uint32_t *alphaType) override;

private:
    std::map<std::string, std::string> attributes_;
    plat::ComPtr<plat::IShellItem2> shellItem_;
};
