// The Explorer objects against the metadata readers they stand on, under
// wine, in one run on the same items: QueryContextMenu for a selection of
// 1,000 placeholders of one sync folder beside the reads that menu needs
// (the folder of the first item, then each item's attributes and status
// record), and the present-file overlay's IsMemberOf for 10,000 files in 100
// sync folders beside the reads it needs (each file's sync folder and its
// settings). Prints one line per case: its name, the objects' and the
// readers' milliseconds per round, and their ratio.
//
//   shell_objects_bench.exe [rounds]   (Kelvo.dll and Ostrun.dll beside it)
#include <shlobj.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sync/shell/com_server.h"
#include "sync/shell/win_handle.h"
#include "sync/shell/win_metadata_disk.h"
#include "sync/shell/win_text.h"
#include "tests/shell/windows/com_host.h"

namespace {

// The overlay case walks kFolders times kFilesPerFolder paths, 100 * 100 = 10,000, and wmain fails
// the run unless that many are members. The printed case names spell out 10000 and 1000, so they
// have to change along with these constants.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kSelection = 1000;

// Replaces whatever the path held and reports whether all the bytes went out; empty bytes leave an
// empty file and count as success. The path may also name a stream of a file, as "item:stream".
bool Write(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return written == bytes.size();
}

// Builds the whole tree on disk when constructed and deletes it when destroyed, so the paths in
// files and selection are good only while the object lives.
struct Fixture {
    std::wstring root;
    std::vector<std::wstring> files;
    std::vector<std::wstring> selection;

    Fixture() {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        // GetTempPathW ends its path with a backslash, so none is added here. The process id keeps
        // two runs at the same time out of each other's tree.
        root = std::wstring(temp) + L"vudi_objects_bench_" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(root.c_str(), nullptr);
        const std::string owner = shell::WideToUtf8(shell::GetCurrentUserName());
        // A bencoded dictionary with its keys in sorted order. The owner's length prefix counts
        // UTF-8 bytes, so the name is converted before it is measured: for "bob" the record is
        // d4:modei1e5:owner3:bob4:typei2ee.
        const std::string settings =
            "d4:modei1e5:owner" + std::to_string(owner.size()) + ":" + owner + "4:typei2ee";
        for (int f = 0; f < kFolders; ++f) {
            const std::wstring folder = root + L"\\folder" + std::to_wstring(f);
            // CreateDirectoryW makes a single level, so the folder has to come before .sync and
            // sub, and those before the files inside them.
            CreateDirectoryW(folder.c_str(), nullptr);
            CreateDirectoryW((folder + L"\\.sync").c_str(), nullptr);
            CreateDirectoryW((folder + L"\\sub").c_str(), nullptr);
            Write(folder + L"\\.sync\\ID", "id");
            Write(folder + L"\\.sync\\FolderType", settings);
            for (int i = 0; i < kFilesPerFolder; ++i) {
                const std::wstring file = folder + L"\\sub\\item" + std::to_wstring(i) + L".dat";
                Write(file, "data");
                files.push_back(file);
            }
        }
        const std::wstring folder = root + L"\\folder0\\sub";
        for (int i = 0; i < kSelection; ++i) {
            const std::wstring item = folder + L"\\p" + std::to_wstring(i) + L".dat.vtls";
            // The placeholder itself is empty; its status record goes into a named stream of the
            // same file. Statuses alternate, so p0 holds d10:pns_statusi-1ee and p1 holds
            // d10:pns_statusi40ee.
            Write(item, "");
            Write(item + L":com.vantrel.Vudi",
                  "d10:pns_statusi" + std::to_string(i % 2 == 0 ? -1 : 40) + "ee");
            selection.push_back(item);
        }
    }
    ~Fixture() { shell::DeleteDirectoryTree(root); }
};

// Calls work rounds + 1 times, the first one untimed, so anything work adds up includes the
// warming call too. The total is divided by rounds, which therefore has to be at least 1.
template <class F>
double MillisecondsPerRound(int rounds, F&& work) {
    work();  // warm the caches
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count() /
           rounds;
}

// The ratio is objects over readers, so 30 ms against 20 ms prints 1.50. A reader time of zero
// prints a ratio of 0 rather than dividing by it.
void Report(const char* name, double objects, double readers) {
    printf("%s objects_ms=%.2f readers_ms=%.2f ratio=%.2f\n", name, objects, readers,
           readers > 0 ? objects / readers : 0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const int rounds = argc > 1 ? _wtoi(argv[1]) : 3;
    // Declared before the libraries and the data object, so it is destroyed after them and its
    // tree outlasts their use of it.
    Fixture fixture;
    const std::wstring folder = shell_test::ProgramFolder();
    shell_test::LoadedLibrary kelvo(L"Kelvo.dll", fixture.root, L"Kelvo.dll");
    shell_test::LoadedLibrary ostrun(L"Ostrun.dll", fixture.root, L"Ostrun.dll");
    shell_test::SetRegistryText(HKEY_CURRENT_USER, shell_test::kUninstallKeyPath,
                                L"InstallLocation", fixture.root);
    shell_test::SetRegistryDword(HKEY_CURRENT_USER, shell_test::kSettingsKeyPath, L"EnableOverlay",
                                 1);

    // The context menu.
    shell_test::DropDataObject data(fixture.selection);
    // Both menu cases add their results here and the sum is printed at the end, which keeps the
    // measured work from being optimised away.
    long long checksum = 0;
    // Each round makes a new menu object, so creating and releasing it is part of the measured
    // time. Initialize hands over the selection and has to come before QueryContextMenu.
    const double menu = MillisecondsPerRound(rounds, [&] {
        IContextMenu* object =
            kelvo.Create<IContextMenu>(shell::kContextMenuUserClass, IID_IContextMenu);
        IShellExtInit* init = nullptr;
        object->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&init));
        init->Initialize(nullptr, &data, nullptr);
        HMENU popup = CreatePopupMenu();
        object->QueryContextMenu(popup, 0, 1, 100, CMF_NORMAL);
        checksum += GetMenuItemCount(popup);
        DestroyMenu(popup);
        init->Release();
        object->Release();
    });
    const double menu_reads = MillisecondsPerRound(rounds, [&] {
        const std::wstring& first = fixture.selection[0];
        const std::wstring root = shell::FindSyncFolderRoot(first);
        shell::FolderSettings settings;
        // If the first item is itself a sync folder its own settings are read, otherwise those of
        // the folder found above it.
        shell::ReadFolderSettings(shell::IsSyncFolder(first) ? first : root, settings);
        checksum += settings.selective;
        for (const std::wstring& item : fixture.selection) {
            if (GetFileAttributesW(item.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
            checksum += shell::ReadItemSyncStatus(item).status;
        }
    });
    Report("query_context_menu_1000", menu, menu_reads);

    // The present-file overlay.
    auto* overlay = ostrun.Create<IShellIconOverlayIdentifier>(shell::kDoneOverlayClass,
                                                               IID_IShellIconOverlayIdentifier);
    long long members = 0, reader_members = 0;
    const double overlays = MillisecondsPerRound(rounds, [&] {
        // Reset in each round, so after the last one it holds the count of one walk, 10,000, and
        // not a multiple of the rounds.
        members = 0;
        // Compared with S_OK exactly, since S_FALSE, the answer for a file that is not a member,
        // is a success code as well.
        for (const std::wstring& file : fixture.files)
            members += overlay->IsMemberOf(file.c_str(), 0) == S_OK;
    });
    const double overlay_reads = MillisecondsPerRound(rounds, [&] {
        reader_members = 0;
        for (const std::wstring& file : fixture.files) {
            shell::FolderSettings settings;
            shell::ReadFolderSettings(shell::FindSyncFolderRoot(file), settings);
            reader_members += settings.selective;
        }
    });
    overlay->Release();
    Report("is_member_of_10000", overlays, overlay_reads);
    // Equal counts alone would also pass if both sides found nothing, so the overlay's count is
    // held against the number of files made as well.
    if (members != reader_members || members != kFolders * kFilesPerFolder) {
        printf("mismatch: overlay %lld, readers %lld\n", members, reader_members);
        return 1;
    }
    printf("checksum %lld\n", checksum);
    RegDeleteTreeW(HKEY_CURRENT_USER, shell_test::kUninstallKeyPath);
    return 0;
}
