// The image thumbnail handler.

#include "app/shell/imagethumbnailhandler.h"

#include <QImage>
#include <QString>

#include <vector>

#include "app/shell/shellsupport.h"
#include "platform/path.h"

// Decodes an image file with Qt and hands it to the shell as a thumbnail bitmap. The installed
// callback makes one handler per path; GetThumbnail maps that path, loads and shrinks the image,
// and BitmapFromImage copies its pixels into the bitmap.
plat::HBitmap BitmapFromImage(const QImage &image)
{
    if (image.isNull())
        return nullptr;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    std::vector<uint32_t> pixels(static_cast<size_t>(argb.width()) * static_cast<size_t>(argb.height()));
    for (int y = 0; y < argb.height(); ++y) {
        const auto *row = reinterpret_cast<const uint32_t *>(argb.constScanLine(y));
        // Rows are copied one at a time into a buffer without gaps: at width 100, row 2 starts at
        // pixel 200.
        std::copy(row, row + argb.width(), pixels.begin() + static_cast<ptrdiff_t>(y) * argb.width());
    }
    return plat::CreateArgbBitmap(argb.width(), argb.height(), std::move(pixels));
}

plat::HRESULT ImageThumbnailHandler::GetThumbnail(uint32_t size, plat::HBitmap *bitmap, uint32_t *alphaType)
{
    if (!bitmap || !alphaType)
        return plat::E_POINTER;
    *bitmap = nullptr;
    *alphaType = plat::WTSAT_UNKNOWN;
    try {
        plat::PosixPath file;
        if (!plat::MapPath(plat::WinPath(path_), file))
            return plat::HResultFromLastError();
        QImage image(QString::fromStdString(file.Text()));
        if (image.isNull())
            return kFailedExtraction;
        // A size of 0 becomes 1, and the cap of 32768 keeps the conversion to int in range. Images
        // are only ever shrunk: for size 256, 4000 x 3000 becomes 256 x 192, while 100 x 50 stays
        // as it is.
        const int side = size == 0 ? 1 : static_cast<int>(std::min<uint32_t>(size, 1u << 15));
        if (image.width() > side || image.height() > side)
            image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        *bitmap = BitmapFromImage(image);
        if (!*bitmap)
            return plat::HResultFromLastError();
        *alphaType = image.hasAlphaChannel() ? plat::WTSAT_ARGB : plat::WTSAT_RGB;
        return plat::S_OK;
    } catch (...) {
        return shell::CaughtHResult();
    }
}

void InstallImageThumbnailHandler()
{
    plat::SetSystemThumbnailHandler([](const std::u16string &path, const plat::IID &iid, void **out) {
        try {
            // The temporary pointer drops the creator's reference after the query, so the caller
            // holds the only one.
            return plat::MakeComObject<ImageThumbnailHandler>(path)->QueryInterface(iid, out);
        } catch (...) {
            return shell::CaughtHResult();
        }
    });
}
