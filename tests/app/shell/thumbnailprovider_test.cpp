// Thumbnails as the shell asks for them: a dehydrated placeholder's image
// comes from the server's "thumb" attribute (hexadecimal text of either
// case), without downloading the file; a present file's from the shell's own
// handler at the requested size; a file outside every workspace gets none.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

#include <fstream>
#include <string>

#include "app/shell/imagethumbnailhandler.h"
#include "app/shell/thumbnailprovider.h"
#include "platform/fileinfo.h"
#include "platform/shell.h"
#include "shellworld.h"

namespace thumbnail_test {

using shelltest::ShellWorld;

// A small image with every pixel different, some of them translucent.
QImage SampleImage(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(40 * x + 10, 60 * y + 5, 200 - 30 * x, x == 0 ? 128 : 255));
    return image;
}

QByteArray Png(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "PNG"));
    return bytes;
}

struct BitmapResult {
    plat::HRESULT hr = plat::E_FAIL;
    plat::HBitmap bitmap = nullptr;
    uint32_t alpha = 99;
};

class ThumbnailWorld : public ShellWorld {
protected:
    void TearDown() override
    {
        plat::DeleteBitmap(result_.bitmap);
        ShellWorld::TearDown();
    }

    // Activates the provider, initialises it with the item at path and asks
    // it for a thumbnail of size, all on the server's thread.
    plat::HRESULT Thumbnail(const std::u16string &path, uint32_t size)
    {
        plat::ComPtr<plat::IInitializeWithItem> init = Activate<plat::IInitializeWithItem>(ThumbnailProvider::kClsid);
        plat::ComPtr<plat::IShellItem> item;
        EXPECT_EQ(plat::SHCreateItemFromParsingName(path, nullptr, plat::IShellItem::kIid, item.PutVoid()),
                  plat::S_OK);
        plat::HRESULT initialized = plat::E_FAIL;
        OnServer(ThumbnailProvider::kClsid, [&] {
            initialized = init->Initialize(item.Get(), plat::STGM_READ);
            if (plat::Failed(initialized))
                return;
            plat::ComPtr<plat::IThumbnailProvider> thumbnails = init.As<plat::IThumbnailProvider>();
            result_.hr = thumbnails->GetThumbnail(size, &result_.bitmap, &result_.alpha);
        });
        return initialized;
    }

    void ExpectPixels(const QImage &expected)
    {
        ASSERT_NE(result_.bitmap, nullptr);
        ASSERT_EQ(result_.bitmap->width, expected.width());
        ASSERT_EQ(result_.bitmap->height, expected.height());
        for (int y = 0; y < expected.height(); ++y)
            for (int x = 0; x < expected.width(); ++x)
                EXPECT_EQ(result_.bitmap->pixels[static_cast<size_t>(y * expected.width() + x)], expected.pixel(x, y))
                    << x << "," << y;
    }

    BitmapResult result_;
};

struct StoredCase {
    const char *name;
    enum Kind { kLowerHex, kUpperHex, kNone, kNotAnImage } kind;
};

void PrintTo(const StoredCase &c, std::ostream *os) { *os << c.name; }

class StoredThumbnail : public ThumbnailWorld, public ::testing::WithParamInterface<StoredCase> {};

// The placeholder stays dehydrated: the image comes from the server's
// record, at its own size whatever size is asked for.
TEST_P(StoredThumbnail, ComesFromTheServersAttribute)
{
    const QImage image = SampleImage(3, 2);
    vxtest::VarList attrs;
    switch (GetParam().kind) {
    case StoredCase::kLowerHex:
        attrs = {{"thumb", Png(image).toHex().toStdString()}};
        break;
    case StoredCase::kUpperHex:
        attrs = {{"thumb", Png(image).toHex().toUpper().toStdString()}};
        break;
    case StoredCase::kNotAnImage:
        attrs = {{"thumb", "0102030405"}};
        break;
    case StoredCase::kNone:
        break;
    }
    if (!ServeWorkspace(8192, 60, attrs)) {
        if (!skipReason_.empty())
            GTEST_SKIP() << skipReason_;
        FAIL() << "the workspace could not be served";
    }
    ASSERT_TRUE(AddPlaceholder(u"X:\\ws\\big.bin"));
    ASSERT_NO_FATAL_FAILURE(StartServer());

    ASSERT_EQ(Thumbnail(u"X:\\ws\\big.bin", 256), plat::S_OK);
    EXPECT_EQ(result_.hr, plat::S_OK);
    if (GetParam().kind == StoredCase::kLowerHex || GetParam().kind == StoredCase::kUpperHex) {
        ExpectPixels(image);
        EXPECT_EQ(result_.alpha, plat::WTSAT_ARGB);
    } else {
        EXPECT_EQ(result_.bitmap, nullptr);
        EXPECT_EQ(result_.alpha, plat::WTSAT_UNKNOWN);
    }
    // Asking for the thumbnail fetched no content.
    EXPECT_NE(plat::GetFileAttributes(plat::WinPath(u"X:\\ws\\big.bin")) & plat::FILE_ATTRIBUTE_OFFLINE, 0u);
    const auto records = sink_->With("Thumbnail requested for");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Thumbnail requested for X:\\ws\\big.bin");
    EXPECT_EQ(records[0].severity, LOG_INFO);
    EXPECT_EQ(records[0].function, "ThumbnailProvider::Initialize");
}

INSTANTIATE_TEST_SUITE_P(Attributes, StoredThumbnail,
                         ::testing::Values(StoredCase{"LowerCaseHex", StoredCase::kLowerHex},
                                           StoredCase{"UpperCaseHex", StoredCase::kUpperHex},
                                           StoredCase{"NoAttribute", StoredCase::kNone},
                                           StoredCase{"NotAnImage", StoredCase::kNotAnImage}),
                         [](const ::testing::TestParamInfo<StoredCase> &info) { return std::string(info.param.name); });

// A present file of a workspace goes to the shell's handler, which answers
// at the requested size.
TEST_F(ThumbnailWorld, APresentFileUsesTheShellsHandlerAtTheRequestedSize)
{
    ASSERT_TRUE(BareWorkspace("ws", u"ws1"));
    const QImage image = SampleImage(64, 32);
    const QByteArray png = Png(image);
    std::ofstream(Posix("ws/photo.png"), std::ios::binary).write(png.constData(), png.size());
    ASSERT_NO_FATAL_FAILURE(StartServer());

    ASSERT_EQ(Thumbnail(u"X:\\ws\\photo.png", 16), plat::S_OK);
    ASSERT_EQ(result_.hr, plat::S_OK);
    ASSERT_NE(result_.bitmap, nullptr);
    EXPECT_EQ(result_.bitmap->width, 16);
    EXPECT_EQ(result_.bitmap->height, 8);
    EXPECT_EQ(result_.alpha, plat::WTSAT_ARGB);
}

// The handler's failure reaches the shell.
TEST_F(ThumbnailWorld, APresentFileTheHandlerCannotReadFails)
{
    ASSERT_TRUE(BareWorkspace("ws", u"ws1"));
    std::ofstream(Posix("ws/notes.txt")) << "not an image";
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_EQ(Thumbnail(u"X:\\ws\\notes.txt", 16), plat::S_OK);
    EXPECT_EQ(result_.hr, ImageThumbnailHandler::kFailedExtraction);
    EXPECT_EQ(result_.bitmap, nullptr);
}

TEST_F(ThumbnailWorld, AFileOutsideEveryWorkspaceIsUnexpected)
{
    ASSERT_TRUE(BareWorkspace("ws", u"ws1"));
    ASSERT_EQ(mkdir(Posix("out").c_str(), 0755), 0);
    std::ofstream(Posix("out/photo.png"), std::ios::binary) << Png(SampleImage(4, 4)).toStdString();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_EQ(Thumbnail(u"X:\\out\\photo.png", 16), plat::E_UNEXPECTED);
    EXPECT_EQ(sink_->With("Thumbnail requested for X:\\out\\photo.png").size(), 1u);
}

}  // namespace thumbnail_test
