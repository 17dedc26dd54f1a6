// The shell's side of its extensions: shell items and selections, the
// context-menu command and site interfaces, thumbnail providers, and the
// bitmaps a thumbnail is handed back in.
//
// Items are made from a path (SHCreateItemFromParsingName) and gathered into
// a selection (SHCreateShellItemArrayFromItems) by whoever plays the shell.
// The shell's own thumbnail handler for files whose content is present is
// whatever the process installs with SetSystemThumbnailHandler: the image
// decoders live above this layer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/com.h"

namespace plat {

class WinPath;

// --- Bitmaps -------------------------------------------------------------------------------

// A device-independent bitmap of 32-bit pixels, 0xAARRGGBB, rows top down.
struct BitmapObject {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;
};
using HBitmap = BitmapObject *;

// Null (ERROR_NOT_ENOUGH_MEMORY, or ERROR_INVALID_PARAMETER for a size below
// 1 or a pixel count that does not match) when it cannot be made.
HBitmap CreateArgbBitmap(int32_t width, int32_t height, std::vector<uint32_t> pixels);
// Frees a bitmap (null is allowed).
void DeleteBitmap(HBitmap bitmap);

// --- Items and selections ---------------------------------------------------------------

inline constexpr uint32_t SIGDN_NORMALDISPLAY = 0;
inline constexpr uint32_t SIGDN_FILESYSPATH = 0x80058000;

inline constexpr Guid BHID_ThumbnailHandler = ParseGuid("7B2E650A-8E20-4F4A-B09E-6597AFC72FB0");

struct IShellItem : IUnknown {
    static constexpr IID kIid = ParseGuid("43826D1E-E718-42EE-BC55-A1E261C37BFE");
    // SIGDN_FILESYSPATH: the item's full path; SIGDN_NORMALDISPLAY: its name.
    virtual HRESULT GetDisplayName(uint32_t form, std::u16string *name) = 0;
    // A handler of the item: BHID_ThumbnailHandler gives the shell's own
    // thumbnail handler for the item's file.
    virtual HRESULT BindToHandler(IUnknown *bindContext, const Guid &handler, const IID &iid, void **out) = 0;
};

struct IShellItem2 : IShellItem {
    using Base = IShellItem;
    static constexpr IID kIid = ParseGuid("7E9FB0D3-919F-4307-AB2E-9B1860310C93");
};

struct IShellItemArray : IUnknown {
    static constexpr IID kIid = ParseGuid("B63EA76D-1F85-456F-A19C-48159EFA858B");
    virtual HRESULT GetCount(uint32_t *count) = 0;
    // E_INVALIDARG for an index past the end.
    virtual HRESULT GetItemAt(uint32_t index, IShellItem **item) = 0;
};

// An item for a path; HRESULT_FROM_WIN32(2 or 3) when nothing is there.
HRESULT SHCreateItemFromParsingName(const std::u16string &path, IUnknown *bindContext, const IID &iid,
                                    void **out);
// A selection of the items in their order (each keeps a reference).
HRESULT SHCreateShellItemArrayFromItems(const std::vector<IShellItem *> &items, IShellItemArray **out);

// --- Context-menu commands ---------------------------------------------------------------

inline constexpr uint32_t ECS_ENABLED = 0;
inline constexpr uint32_t ECS_DISABLED = 1;
inline constexpr uint32_t ECS_HIDDEN = 2;

inline constexpr uint32_t ECF_DEFAULT = 0;

struct IExplorerCommand : IUnknown {
    static constexpr IID kIid = ParseGuid("A08CE4D0-FA25-44AB-B57C-C7B1C323E0B9");
    virtual HRESULT GetTitle(IShellItemArray *items, std::u16string *title) = 0;
    // An icon resource: a file path, a comma and the icon's index.
    virtual HRESULT GetIcon(IShellItemArray *items, std::u16string *icon) = 0;
    virtual HRESULT GetToolTip(IShellItemArray *items, std::u16string *tip) = 0;
    virtual HRESULT GetCanonicalName(Guid *name) = 0;
    virtual HRESULT GetState(IShellItemArray *items, bool okToBeSlow, uint32_t *state) = 0;
    virtual HRESULT Invoke(IShellItemArray *items, IUnknown *bindContext) = 0;
    virtual HRESULT GetFlags(uint32_t *flags) = 0;
    virtual HRESULT EnumSubCommands(IUnknown **commands) = 0;
};

struct IObjectWithSite : IUnknown {
    static constexpr IID kIid = ParseGuid("FC4801A3-2BA9-11CF-A229-00AA003D7352");
    virtual HRESULT SetSite(IUnknown *site) = 0;
    virtual HRESULT GetSite(const IID &iid, void **out) = 0;
};

// --- Thumbnails ----------------------------------------------------------------------------

inline constexpr uint32_t WTSAT_UNKNOWN = 0;
inline constexpr uint32_t WTSAT_RGB = 1;
inline constexpr uint32_t WTSAT_ARGB = 2;

inline constexpr uint32_t STGM_READ = 0;

struct IInitializeWithItem : IUnknown {
    static constexpr IID kIid = ParseGuid("7F73BE3F-FB79-493C-A6C7-7EE14E245841");
    virtual HRESULT Initialize(IShellItem *item, uint32_t mode) = 0;
};

struct IThumbnailProvider : IUnknown {
    static constexpr IID kIid = ParseGuid("E357FCCD-A995-4576-B01F-234630154E96");
    // The bitmap belongs to the caller (DeleteBitmap).
    virtual HRESULT GetThumbnail(uint32_t size, HBitmap *bitmap, uint32_t *alphaType) = 0;
};

// The shell's thumbnail handler for a file whose content is present: makes
// a handler for the file answering iid. Null removes it; items then fail to
// bind one with REGDB_E_CLASSNOTREG.
using SystemThumbnailHandlerFactory = std::function<HRESULT(const std::u16string &path, const IID &iid, void **out)>;
void SetSystemThumbnailHandler(SystemThumbnailHandlerFactory factory);
bool HasSystemThumbnailHandler();

}  // namespace plat
