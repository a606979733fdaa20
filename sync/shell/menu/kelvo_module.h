// The state Kelvo keeps for its whole life in the process, beside what both
// libraries keep: the installation scope, the GDI+ users, the menu texts and
// the placeholder icon cache.
//
// Threads: the scope is atomic, the texts are made once under a once flag,
// the icon cache has its own lock.
#pragma once

#ifdef _WIN32

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sync/lang/language_table.h"
#include "sync/shell/com_server.h"
#include "sync/shell/gdiplus_images.h"

namespace Gdiplus {
class Bitmap;
}

namespace shell {

struct MenuItemText {
    std::wstring text;
    std::string utf8;
};

// The five menu items, in id order (ids 1 to 5).
constexpr int kMenuItemCount = 5;
struct MenuItemDescriptor {
    int id;
    int bitmap;
    int text_number;
    int action;
};
extern const MenuItemDescriptor kMenuItems[kMenuItemCount];
// The command offset one past the highest id.
constexpr int kMenuCommandEnd = 6;

// The placeholder icons' layers by key; the lock is held while one icon is
// built whole.
struct IconCache {
    std::mutex lock;
    std::map<std::wstring, std::unique_ptr<Gdiplus::Bitmap>> layers;
    IconCache();
    ~IconCache();
};

class KelvoModule : public ComModule {
public:
    KelvoModule() : ComModule(L"ShellExtCM.log") {}

    std::atomic<int32_t> scope{0};
    GdiplusUsers gdiplus;
    IconCache icons;

    // The item texts of the language table, loaded on first use.
    const MenuItemText& ItemText(int index);

private:
    std::once_flag texts_once_;
    LanguageTable language_;
    MenuItemText texts_[kMenuItemCount];
};

}  // namespace shell

#endif  // _WIN32
