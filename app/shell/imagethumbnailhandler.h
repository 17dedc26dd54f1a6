// The shell's own thumbnail handler for files whose content is present: the
// file decoded as an image (any format Qt reads) and scaled to fit the
// requested size. Also the conversion of a decoded image into the bitmap a
// thumbnail is handed back in.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com.h"
#include "platform/shell.h"

class QImage;

class ImageThumbnailHandler final : public plat::ComObject<plat::IThumbnailProvider> {
public:
    explicit ImageThumbnailHandler(std::u16string path) : path_(std::move(path)) {}

    // The file's image scaled to fit size x size (aspect kept). A file that
    // does not decode fails with WTS_E_FAILEDEXTRACTION.
    plat::HRESULT GetThumbnail(uint32_t size, plat::HBitmap *bitmap, uint32_t *alphaType) override;

    static constexpr plat::HRESULT kFailedExtraction = plat::MakeHResult(0x8004B200);

private:
    std::u16string path_;
};

// Makes ImageThumbnailHandler the shell's handler (plat::SetSystemThumbnailHandler).
void InstallImageThumbnailHandler();

// A 32-bit ARGB bitmap of the image's pixels at its own size; null for a
// null image or when the bitmap cannot be made.
plat::HBitmap BitmapFromImage(const QImage &image);
