/*
 * Plays Explorer against the context menu object of Kelvo.dll and plays the application at the
 * other end of its pipe. A selection goes in through Initialize, QueryContextMenu offers the
 * items, InvokeCommand picks one, and the resulting messages are read back from the pipe. The menu
 * depends on state outside the object: installation and settings values in the registry, folder
 * and placeholder records on disk, and the mutex that announces a running application. Each test
 * therefore sets up that state before it queries. A PipeServer has to exist before the menu is
 * queried in tests where nothing else makes the application reachable.
 */
#ifdef _WIN32
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <string>
#include <vector>

#include "sync/shell/com_server.h"
#include "sync/shell/win_path.h"
#include "sync/shell/win_text.h"
#include "tests/shell/windows/pipe_server.h"
#include "tests/shell/windows/shell_fixture.h"

namespace {

using shell_test::DropDataObject;
using shell_test::FolderRecord;
using shell_test::LoadedLibrary;

// The first command id given to the menu. The tests speak of offsets from it, so id 102 reads back
// as item 2.
constexpr UINT kFirstId = 100;
// A successful QueryContextMenu returns the highest offset it used plus one in the code part. The
// value here is 6 for offsets up to 5, and it stays 6 when item 5 is not offered.
const HRESULT kMenuDone = MAKE_HRESULT(SEVERITY_SUCCESS, 0, 6);

// One menu item as the test reads it back: id offset, text, greyed.
struct Item {
    int id;
    bool grayed;
    bool operator==(const Item&) const = default;
};

std::vector<Item> ReadMenu(HMENU menu) {
    std::vector<Item> items;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        items.push_back({static_cast<int>(GetMenuItemID(menu, i)) - static_cast<int>(kFirstId),
                         (state & MF_GRAYED) != 0});
    }
    return items;
}

// Turns a menu into one line for comparison, so a failure prints both menus in full: items 1 and 5
// with the latter greyed give "1 5g ".
std::string Describe(const std::vector<Item>& items) {
    std::string text;
    for (const Item& item : items) text += std::to_string(item.id) + (item.grayed ? "g " : " ");
    return text;
}

// The application's pipe, served on a thread of the test for one batch.
class PipeServer {
public:
    // The pipe is created before the mutex, because the mutex tells senders that the pipe is
    // there. The thread comes last, since it uses the pipe at once.
    PipeServer(const wchar_t* pipe_name, const wchar_t* mutex_name, size_t close_after = 0)
        : pipe_name_(pipe_name), close_after_(close_after) {
        pipe_ = shell_test::CreateCommandPipe(pipe_name);
        EXPECT_NE(pipe_, INVALID_HANDLE_VALUE);
        mutex_ = CreateMutexW(nullptr, FALSE, mutex_name);
        EXPECT_NE(mutex_, nullptr);
        thread_ = CreateThread(nullptr, 0, &PipeServer::Serve, this, 0, nullptr);
        EXPECT_NE(thread_, nullptr);
    }
    ~PipeServer() {
        // The thread has to end before the pipe it reads from is closed.
        Stop(0);
        CloseHandle(mutex_);
        CloseHandle(pipe_);
    }
    // The batch, once it is in or the wait has ended (the connection is
    // then unblocked by a client of the test's own).
    std::vector<std::string> Batch(DWORD wait_ms = 10000) {
        // The messages are read only after the thread has been joined. A second call finds no
        // thread and returns the same batch without waiting.
        Stop(wait_ms);
        return messages_;
    }

private:
    // Static, because CreateThread takes a plain function; the object travels in the parameter. It
    // fills messages_ without a lock, so nobody may look at that vector before Stop has returned.
    static DWORD WINAPI Serve(void* self) {
        auto* server = static_cast<PipeServer*>(self);
        server->messages_ = shell_test::ReadBatch(server->pipe_, server->close_after_);
        return 0;
    }
    void Stop(DWORD wait_ms) {
        // Makes stopping repeatable: the destructor calls it again after Batch.
        if (thread_ == nullptr) return;
        if (WaitForSingleObject(thread_, wait_ms) != WAIT_OBJECT_0) {
            // The thread may still be waiting for a client that never came, so the test connects
            // itself and sends a text carrying the last mark. If the pipe cannot be opened, the
            // wait below relies on the thread ending by itself.
            HANDLE unblock =
                CreateFileW(pipe_name_, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (unblock != INVALID_HANDLE_VALUE) {
                const char last[] = "4:lasti1e";
                DWORD written = 0;
                // One less than the array's size leaves out the terminating null, so nine bytes
                // are sent.
                WriteFile(unblock, last, sizeof(last) - 1, &written, nullptr);
                CloseHandle(unblock);
            }
            // Without a time limit: the members must not go away while the thread still uses them.
            WaitForSingleObject(thread_, INFINITE);
        }
        CloseHandle(thread_);
        thread_ = nullptr;
    }

    // Just the pointer is kept, so the name must outlive the server; the tests pass constants.
    const wchar_t* pipe_name_;
    size_t close_after_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE mutex_ = nullptr;
    HANDLE thread_ = nullptr;
    std::vector<std::string> messages_;
};

std::string Bytes(const std::wstring& path) {
    return shell::WideToUtf8(path);
}
// Length-prefixed text as the messages carry it: "a.txt" becomes "5:a.txt". The length counts
// UTF-8 bytes, so a path with accented letters has a larger number than it has characters.
std::string Benc(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

// Query makes an object and reads its menu, Invoke picks an item, and Send joins the two with a
// PipeServer. The loaded libraries and the current data object belong to the fixture, so they
// outlive the menu objects that use them within a test.
class WinContextMenuTest : public shell_test::ShellObjectTest {
protected:
    void SetUp() override {
        // The base set-up runs first, since MakeFolder builds on it.
        ShellObjectTest::SetUp();
        library_folder_ = MakeFolder(L"lib");
    }
    // A fresh library (fresh scope and texts) for each object.
    IContextMenu* NewMenu() {
        // The number in the name, Kelvo0.dll, Kelvo1.dll and so on, makes each copy a separate
        // module. Loading the same path twice would return the first one with the state it already
        // has.
        libraries_.push_back(std::make_unique<LoadedLibrary>(
            L"Kelvo.dll", library_folder_,
            L"Kelvo" + std::to_wstring(libraries_.size()) + L".dll"));
        return libraries_.back()->Create<IContextMenu>(shell::kContextMenuUserClass,
                                                       IID_IContextMenu);
    }
    // Hands over the selection through the object's second interface, whose extra reference is
    // given back at once, so the caller's count of references stays as it was.
    static HRESULT Initialize(IContextMenu* menu, IDataObject* data) {
        IShellExtInit* init = nullptr;
        EXPECT_EQ(menu->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
        const HRESULT result = init->Initialize(nullptr, data, nullptr);
        init->Release();
        return result;
    }
    // Items offered for a selection.
    HRESULT Query(const std::vector<std::wstring>& paths, std::vector<Item>* items,
                  IContextMenu** kept = nullptr, UINT flags = CMF_NORMAL) {
        IContextMenu* menu = NewMenu();
        EXPECT_NE(menu, nullptr);
        if (menu == nullptr) return E_FAIL;
        // Replaces the data object of the previous query. That object is owned here and not by its
        // reference count, so a menu kept from an earlier Query must be released before the next
        // one.
        data_ = std::make_unique<DropDataObject>(paths);
        Initialize(menu, data_.get());
        HMENU popup = CreatePopupMenu();
        // Allows the ids 100 to 150, far more than the five items need.
        const HRESULT result = menu->QueryContextMenu(popup, 0, kFirstId, kFirstId + 50, flags);
        *items = ReadMenu(popup);
        DestroyMenu(popup);
        // A caller that wants to invoke a command takes over the reference; otherwise the object
        // ends here.
        if (kept != nullptr) {
            *kept = menu;
        } else {
            menu->Release();
        }
        return result;
    }
    // The per-user installation, which may start the application.
    void InstallForUser(const std::wstring& folder) {
        shell_test::SetRegistryText(HKEY_CURRENT_USER, shell_test::kUninstallKeyPath,
                                    L"InstallLocation", folder);
    }
    // Offers the menu for a selection, picks `verb` and gives what the
    // application's pipe received.
    std::vector<std::string> Send(PipeServer& server, const std::vector<std::wstring>& paths,
                                  UINT_PTR verb) {
        std::vector<Item> items;
        IContextMenu* menu = nullptr;
        // Send expects the application to be reachable already, through a server made before this
        // call or an installation in the registry.
        EXPECT_EQ(Query(paths, &items, &menu), kMenuDone);
        if (menu == nullptr) return {};
        EXPECT_EQ(Invoke(menu, verb), S_OK);
        // The menu goes away before the batch is collected, so delivery must not depend on the
        // object still being alive.
        menu->Release();
        return server.Batch();
    }
    static HRESULT Invoke(IContextMenu* menu, UINT_PTR verb) {
        CMINVOKECOMMANDINFO info{};
        info.cbSize = sizeof(info);
        // An offset is passed in place of a verb string: a small number stored in the pointer
        // itself.
        info.lpVerb = reinterpret_cast<LPCSTR>(verb);
        return menu->InvokeCommand(&info);
    }

    std::wstring library_folder_;
    std::vector<std::unique_ptr<LoadedLibrary>> libraries_;
    std::unique_ptr<DropDataObject> data_;
};

TEST_F(WinContextMenuTest, ItemsForSelections) {
    InstallForUser(Path(L"install"));
    // The other well-formed records differ from this one in a single field each: ro in the mode,
    // keep in the third field that withholds removal from all devices, other in the owner, and
    // full in the selective flag.
    const std::wstring rw = MakeSyncFolder(L"rw", {2, true, false, "<me>"});
    const std::wstring ro = MakeSyncFolder(L"ro", {1, true, false, "<me>"});
    const std::wstring keep = MakeSyncFolder(L"keep", {2, true, true, "<me>"});
    const std::wstring other = MakeSyncFolder(L"other", {2, true, false, "somebody-else"});
    const std::wstring full = MakeSyncFolder(L"full", {2, false, false, "<me>"});
    const std::wstring bare = MakeFolder(L"bare");
    MakeFolder(L"bare\\.sync");
    MakeFile(L"bare\\.sync\\ID", "id");  // a sync folder without settings
    // The last argument separates the placeholders: -1 for an idle one, 40 for one being
    // downloaded, and none for an item without a status.
    const std::wstring idle = MakeItem(L"rw\\report.pdf.vtls", -1);
    const std::wstring upper = MakeItem(L"rw\\REPORT.PDF.VTLS", -1);
    const std::wstring busy = MakeItem(L"rw\\movie.mkv.vtls", 40);
    const std::wstring plain = MakeItem(L"rw\\notes.txt");
    const std::wstring longer = MakeItem(L"rw\\notes.vtlsx");
    const std::wstring ro_folder = MakeFolder(L"ro\\docs");
    const std::wstring ro_idle = MakeItem(L"ro\\a.doc.vtls", -1);
    const std::wstring outside = MakeItem(L"outside.txt");
    const std::wstring keep_idle = MakeItem(L"keep\\a.vtls", -1);
    const std::wstring other_idle = MakeItem(L"other\\a.vtls", -1);
    const std::wstring full_file = MakeItem(L"full\\a.txt");
    const std::wstring bare_file = MakeItem(L"bare\\a.txt");
    // Built as a path and not created, so it stands for an item that vanished after it was
    // selected.
    const std::wstring gone = rw + L"\\gone.txt";
    const std::wstring damaged_status = MakeItem(L"rw\\cut.vtls");
    // The record announces a text of 10 bytes and ends after 8. The item is then expected to be
    // treated like an idle placeholder.
    SetStream(damaged_status, L"com.vantrel.Vudi", "d10:pns_stat");
    const std::wstring damaged = MakeSyncFolder(L"damaged", {2, true, false, "<me>"});
    // The settings break off after the key owner, which has no value. The folder must then offer
    // no more than one outside any sync folder.
    MakeFile(L"damaged\\.sync\\FolderType", "d4:modei1e5:owner");
    const std::wstring damaged_file = MakeItem(L"damaged\\a.txt");

    // Item 1 shares, 2 receives, 3 cancels receiving, 4 removes from this device and 5 removes
    // from all. A download swaps 2 for 3 and greys 5. A read-only folder greys 5 as well, whereas
    // the keep folder leaves it out altogether. In a mixed selection the offers add up, but a
    // first item from outside limits the menu to sharing.
    const struct {
        const char* label;
        std::vector<std::wstring> selection;
        std::vector<Item> items;
    } kCases[] = {
        {"outside", {outside}, {{1, false}}},
        {"idle placeholder", {idle}, {{1, false}, {2, false}, {5, false}}},
        {"upper-case extension", {upper}, {{1, false}, {2, false}, {5, false}}},
        {"downloading", {busy}, {{1, false}, {3, false}, {5, true}}},
        {"plain file", {plain}, {{1, false}, {4, false}, {5, false}}},
        {"longer extension", {longer}, {{1, false}, {4, false}, {5, false}}},
        {"placeholder and file", {idle, plain}, {{1, false}, {2, false}, {4, false}, {5, false}}},
        {"read-only folder", {ro_folder}, {{1, false}, {2, false}, {4, false}, {5, true}}},
        {"read-only placeholder", {ro_idle}, {{1, false}, {2, false}, {5, true}}},
        {"no removal from all", {keep_idle}, {{1, false}, {2, false}}},
        {"another owner", {other_idle}, {{1, false}}},
        {"not selective", {full_file}, {{1, false}}},
        {"no settings", {bare_file}, {{1, false}}},
        {"first item decides", {outside, idle}, {{1, false}}},
        {"vanished item passed over", {idle, gone}, {{1, false}, {2, false}, {5, false}}},
        {"the sync folder itself", {rw}, {{1, false}, {2, false}, {4, false}, {5, false}}},
        {"damaged status record", {damaged_status}, {{1, false}, {2, false}, {5, false}}},
        {"damaged settings record", {damaged_file}, {{1, false}}},
    };
    // Every row begins with item 1, so the run with sharing off expects the same rows without
    // their first entry. For an outside file that leaves an empty menu, which still counts as
    // success.
    for (const DWORD sharing : {1u, 0u}) {
        shell_test::SetRegistryDword(HKEY_CURRENT_USER, shell_test::kSettingsKeyPath,
                                     L"ShellMenuFileSharingEnable", sharing);
        for (const auto& row : kCases) {
            std::vector<Item> expected = row.items;
            if (sharing == 0) expected.erase(expected.begin());
            std::vector<Item> items;
            EXPECT_EQ(Query(row.selection, &items), kMenuDone) << row.label;
            EXPECT_EQ(Describe(items), Describe(expected)) << row.label << " sharing " << sharing;
        }
    }
}

// Sharing disappears for a DWORD of 0 alone; a text "0" has the wrong type and leaves the item in
// place.
TEST_F(WinContextMenuTest, SharingSwitchByType) {
    InstallForUser(Path(L"install"));
    const std::wstring outside = MakeItem(L"outside.txt");
    const struct {
        const char* label;
        DWORD type;
        bool shown;
    } kCases[] = {
        {"text 0", REG_SZ, true}, {"dword 1", REG_DWORD, true}, {"dword 0", REG_DWORD, false}};
    for (const auto& row : kCases) {
        if (row.type == REG_SZ) {
            shell_test::SetRegistryText(HKEY_CURRENT_USER, shell_test::kSettingsKeyPath,
                                        L"ShellMenuFileSharingEnable", L"0");
        } else {
            // Position 6 of the label is its digit, as in "dword 1".
            shell_test::SetRegistryDword(HKEY_CURRENT_USER, shell_test::kSettingsKeyPath,
                                         L"ShellMenuFileSharingEnable",
                                         row.label[6] == '1' ? 1 : 0);
        }
        std::vector<Item> items;
        EXPECT_EQ(Query({outside}, &items), kMenuDone);
        EXPECT_EQ(items.size(), row.shown ? 1u : 0u) << row.label;
        // The size check above does not stop the test, so an empty menu must be kept away from the
        // index.
        if (row.shown && !items.empty()) {
            EXPECT_EQ(items[0].id, 1);
        }
    }
}

TEST_F(WinContextMenuTest, RefusalsAndArguments) {
    const std::wstring outside = MakeItem(L"outside.txt");
    std::vector<Item> items;
    // No installation and no pipe: nothing this library may reach.
    EXPECT_EQ(Query({outside}, &items), E_NOTIMPL);
    // A refusal has to leave the caller's menu untouched.
    EXPECT_TRUE(items.empty());
    // A machine-wide installation whose application is not running.
    shell_test::SetRegistryText(HKEY_LOCAL_MACHINE, shell_test::kUninstallKeyPath,
                                L"InstallLocation", Path(L"machine"));
    EXPECT_EQ(Query({outside}, &items), E_NOTIMPL);
    // The per-user installation as text of another type counts as missing.
    ClearRegistry();
    shell_test::SetRegistryText(HKEY_CURRENT_USER, shell_test::kUninstallKeyPath,
                                L"InstallLocation", Path(L"install"), REG_EXPAND_SZ);
    EXPECT_EQ(Query({outside}, &items), E_NOTIMPL);

    InstallForUser(Path(L"install"));
    // The installation is in place from here on, so the flag alone causes this refusal.
    EXPECT_EQ(Query({outside}, &items, nullptr, CMF_VERBSONLY), E_NOTIMPL);
    IContextMenu* menu = NewMenu();
    ASSERT_NE(menu, nullptr);
    HMENU popup = CreatePopupMenu();
    // Without Initialize there is no selection to offer anything for.
    EXPECT_EQ(menu->QueryContextMenu(popup, 0, kFirstId, kFirstId + 50, 0), E_NOTIMPL);
    DropDataObject failing({outside});
    // The data object now refuses GetData. Initialize still keeps a reference to it, and the
    // refusal shows up in the query that follows.
    failing.Fail();
    Initialize(menu, &failing);
    EXPECT_EQ(failing.References(), 1);
    EXPECT_EQ(menu->QueryContextMenu(popup, 0, kFirstId, kFirstId + 50, 0), E_NOTIMPL);
    DropDataObject good({outside});
    // A second Initialize replaces the selection: the reference to the first data object must be
    // dropped, and the menu works although the earlier selection could not be read.
    Initialize(menu, &good);
    EXPECT_EQ(failing.References(), 0);
    EXPECT_EQ(menu->QueryContextMenu(popup, 0, kFirstId, kFirstId + 50, 0), kMenuDone);
    wchar_t text[64] = {};
    GetMenuStringW(popup, 0, text, 64, MF_BYPOSITION);
    EXPECT_EQ(std::wstring(text), L"Share with Vantrel Vudi");
    DestroyMenu(popup);

    // Outside the offsets 1 to 5. The next call passes a real string as the verb, which is refused
    // even though the text names an item's purpose.
    EXPECT_EQ(Invoke(menu, 9), E_INVALIDARG);
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof(info);
    info.lpVerb = "share";
    EXPECT_EQ(menu->InvokeCommand(&info), E_INVALIDARG);

    // Help texts are served in both character widths. Other requests and an offset past 5 are
    // refused.
    const struct {
        UINT_PTR id;
        UINT type;
        HRESULT result;
        const char* text;
    } kStrings[] = {
        {1, GCS_HELPTEXTA, S_OK, "Share with Vantrel Vudi"},
        {2, GCS_HELPTEXTW, S_OK, "Vudi to this device"},
        {3, GCS_HELPTEXTA, S_OK, "Cancel receiving"},
        {4, GCS_HELPTEXTW, S_OK, "Remove from this device"},
        {5, GCS_HELPTEXTA, S_OK, "Remove from all devices"},
        {2, GCS_VERBW, E_INVALIDARG, ""},
        {2, GCS_VALIDATEA, E_INVALIDARG, ""},
        {6, GCS_HELPTEXTA, E_INVALIDARG, ""},
    };
    for (const auto& row : kStrings) {
        // One wide buffer serves both widths: the interface takes a CHAR pointer in either case,
        // and the size of 64 counts characters of the requested kind.
        wchar_t buffer[64] = {};
        EXPECT_EQ(
            menu->GetCommandString(row.id, row.type, nullptr, reinterpret_cast<CHAR*>(buffer), 64),
            row.result)
            << row.id;
        if (row.result != S_OK) continue;
        // The type tells how to read the buffer back, since an A request fills it with single
        // bytes.
        const std::string got =
            row.type == GCS_HELPTEXTW ? shell::WideToUtf8(buffer) : reinterpret_cast<char*>(buffer);
        EXPECT_EQ(got, row.text);
    }
    // Cut to the caller's size, terminated.
    char small[6] = {};
    // Room for six characters gives five and the terminator, hence "Share".
    EXPECT_EQ(menu->GetCommandString(1, GCS_HELPTEXTA, nullptr, small, 6), S_OK);
    EXPECT_STREQ(small, "Share");
    // Zero here means that nothing else holds the menu, and with it the reference to the last data
    // object has to go as well.
    EXPECT_EQ(menu->Release(), 0u);
    EXPECT_EQ(good.References(), 0);
}

// No installation is recorded; the announced pipe alone makes the menu available.
TEST_F(WinContextMenuTest, CommandsReachTheRunningApplicationInOrder) {
    const std::wstring rw = MakeSyncFolder(L"rw", {2, true, false, "<me>"});
    const std::wstring a = MakeItem(L"rw\\a.txt");
    const std::wstring b = MakeItem(L"rw\\b.pdf.vtls", -1);
    // Two accented letters take two bytes each in UTF-8, so the length prefix exceeds the number
    // of characters by two.
    const std::wstring c = MakeItem(L"rw\\c \xE9t\xE9.txt");
    // The pipe's action numbers are not the menu's offsets: sharing is 1 in the menu and 7 in the
    // message, and the others are one higher than their offset.
    const struct {
        UINT_PTR verb;
        int action;
    } kVerbs[] = {{1, 7}, {2, 3}, {3, 4}, {4, 5}, {5, 6}};
    for (const auto& row : kVerbs) {
        // One server reads one batch. It ends with the loop pass, which frees the pipe and mutex
        // names for the next verb.
        PipeServer server(shell_test::kTestUserPipe, shell_test::kTestUserMutex);
        const auto batch = Send(server, {a, b, c}, row.verb);
        const std::string action = "d6:actioni" + std::to_string(row.action) + "e";
        // Sharing packs the whole selection into one message with a list of files. The other
        // commands send a message per path, in selection order, and mark the third one as the
        // last. The mark stands before the path because dictionary keys are sorted.
        if (row.action == 7) {
            ASSERT_EQ(batch.size(), 1u);
            EXPECT_EQ(batch[0], action + "5:filesl" + Benc(Bytes(a)) + Benc(Bytes(b)) +
                                    Benc(Bytes(c)) + "e4:lasti1ee");
        } else {
            ASSERT_EQ(batch.size(), 3u) << row.action;
            EXPECT_EQ(batch[0], action + "4:path" + Benc(Bytes(a)) + "e");
            EXPECT_EQ(batch[1], action + "4:path" + Benc(Bytes(b)) + "e");
            EXPECT_EQ(batch[2], action + "4:lasti1e4:path" + Benc(Bytes(c)) + "e");
        }
    }
}

// Both installations recorded: the library's own file decides which one it
// belongs to, and so whether it may start the application.
TEST_F(WinContextMenuTest, ScopeFromTheLibrarysOwnFile) {
    const std::wstring user = MakeFolder(L"user");
    const std::wstring machine = MakeFolder(L"machine");
    const std::wstring elsewhere = MakeFolder(L"elsewhere");
    InstallForUser(user);
    shell_test::SetRegistryText(HKEY_LOCAL_MACHINE, shell_test::kUninstallKeyPath,
                                L"InstallLocation", machine);
    const std::wstring file = MakeItem(L"outside.txt");
    // Without a pipe only the per-user scope may go on; with the session's
    // pipe announced, every scope but the machine-wide one finds it.
    const struct {
        std::wstring folder;
        bool session_pipe;
        HRESULT result;
    } kCases[] = {{user, false, kMenuDone},      {machine, false, E_NOTIMPL},
                  {elsewhere, false, E_NOTIMPL}, {user, true, kMenuDone},
                  {machine, true, E_NOTIMPL},    {elsewhere, true, kMenuDone}};
    int n = 0;
    for (const auto& row : kCases) {
        // The mutex alone makes the announcement; no pipe is needed, as these cases stop at the
        // query.
        HANDLE announced =
            row.session_pipe ? CreateMutexW(nullptr, FALSE, shell_test::kTestUserMutex) : nullptr;
        LoadedLibrary kelvo(L"Kelvo.dll", row.folder, L"Kelvo" + std::to_wstring(n++) + L".dll");
        // The same file name in the other installations, as another copy.
        for (const std::wstring& other : {user, machine}) {
            if (other != row.folder)
                CopyFileW(kelvo.Path().c_str(),
                          (other + L"\\" + shell::PathGetFileName(kelvo.Path())).c_str(), FALSE);
        }
        IContextMenu* menu =
            kelvo.Create<IContextMenu>(shell::kContextMenuUserClass, IID_IContextMenu);
        ASSERT_NE(menu, nullptr);
        DropDataObject data({file});
        Initialize(menu, &data);
        HMENU popup = CreatePopupMenu();
        EXPECT_EQ(menu->QueryContextMenu(popup, 0, kFirstId, kFirstId + 50, 0), row.result) << n;
        DestroyMenu(popup);
        menu->Release();
        // Closing the handle ends the announcement, so that it does not carry over into the next
        // row.
        if (announced != nullptr) CloseHandle(announced);
    }
}

// With only the machine-wide application running and no installation
// known, the batch goes to its pipe.
TEST_F(WinContextMenuTest, UnknownScopeFindsTheMachinePipe) {
    const std::wstring file = MakeItem(L"outside.txt");
    // Made before the query, because with no installation and no announced pipe the menu would be
    // refused.
    PipeServer server(shell_test::kTestMachinePipe, shell_test::kTestMachineMutex);
    const auto batch = Send(server, {file}, 1);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0], "d6:actioni7e5:filesl" + Benc(Bytes(file)) + "e4:lasti1ee");
}

// The machine-wide installation talks to the machine-wide application
// only, even while a session's application announces its pipe.
TEST_F(WinContextMenuTest, MachineScopeUsesTheMachinePipe) {
    shell_test::SetRegistryText(HKEY_LOCAL_MACHINE, shell_test::kUninstallKeyPath,
                                L"InstallLocation", Path(L"machine"));
    const std::wstring file = MakeItem(L"outside.txt");
    // Announces the session's application without serving a pipe for it. A batch sent that way
    // would not arrive, and the size check below would fail.
    HANDLE session = CreateMutexW(nullptr, FALSE, shell_test::kTestUserMutex);
    PipeServer server(shell_test::kTestMachinePipe, shell_test::kTestMachineMutex);
    const auto batch = Send(server, {file}, 1);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0], "d6:actioni7e5:filesl" + Benc(Bytes(file)) + "e4:lasti1ee");
    CloseHandle(session);
}

// A per-user installation whose application is not running: the
// executable its registry value names is started and gets the batch.
TEST_F(WinContextMenuTest, StartsThePerUserApplication) {
    // The fake application is copied under the name that the library starts from the install
    // folder.
    const std::wstring install = MakeFolder(L"install");
    const std::wstring app = install + L"\\Vantrel Vudi.exe";
    ASSERT_TRUE(CopyFileW((shell_test::ProgramFolder() + L"\\fake_application.exe").c_str(),
                          app.c_str(), FALSE));
    // The value ends in a backslash: the path then has two before the name.
    InstallForUser(install + L"\\");
    const std::wstring file = MakeItem(L"outside.txt");
    std::vector<Item> items;
    IContextMenu* menu = nullptr;
    ASSERT_EQ(Query({file}, &items, &menu), kMenuDone);
    EXPECT_EQ(Invoke(menu, 1), S_OK);
    menu->Release();
    const std::wstring received = install + L"\\received.bin";
    // InvokeCommand returns before the application has written its file, so the test polls for up
    // to 400 times 100 ms, 40 seconds in all.
    for (int i = 0; i < 400 && !shell_test::Exists(received); ++i) Sleep(100);
    const std::string message = "d6:actioni7e5:filesl" + Benc(Bytes(file)) + "e4:lasti1ee";
    // The file holds the command line it was started with, in quotes and with the doubled
    // backslash, then a line break and the message behind its length.
    EXPECT_EQ(shell_test::ReadBytes(received), "\"" + Bytes(install) + "\\\\Vantrel Vudi.exe\"\n" +
                                                   std::to_string(message.size()) + ":" + message);
}

// An application that goes away after the first message: the sender ends
// and the next command still gets through.
TEST_F(WinContextMenuTest, ServerClosingMidBatch) {
    const std::wstring rw = MakeSyncFolder(L"rw", {2, true, false, "<me>"});
    const std::wstring a = MakeItem(L"rw\\a.txt");
    const std::wstring b = MakeItem(L"rw\\b.txt");
    {
        // The server closes after one message, while command 4 on two paths produces two. The
        // block ends it before the next server takes the same names.
        PipeServer server(shell_test::kTestUserPipe, shell_test::kTestUserMutex, 1);
        EXPECT_EQ(Send(server, {a, b}, 4).size(), 1u);
    }
    PipeServer server(shell_test::kTestUserPipe, shell_test::kTestUserMutex);
    EXPECT_EQ(Send(server, {a}, 4).size(), 1u);
}

// Large selections, long paths and unpaired surrogates get an answer and
// well-formed messages.
TEST_F(WinContextMenuTest, HostileSelections) {
    InstallForUser(Path(L"install"));
    const std::wstring rw = MakeSyncFolder(L"rw", {2, true, false, "<me>"});
    std::vector<std::wstring> many;
    // Just this first item exists. The 10000 missing ones are passed over, so the menu equals that
    // of a single idle placeholder.
    many.push_back(MakeItem(L"rw\\first.vtls", -1));
    for (int i = 0; i < 10000; ++i) many.push_back(rw + L"\\missing" + std::to_wstring(i));
    std::vector<Item> items;
    EXPECT_EQ(Query(many, &items), kMenuDone);
    EXPECT_EQ(Describe(items), "1 2 5 ");
    // The prefix has 4 characters, the separator 1 and the filler 32767 minus the folder's length
    // minus 6, which makes 32766 in total, one short of 32767.
    const std::wstring huge = L"\\\\?\\" + rw + L"\\" + std::wstring(32767 - rw.size() - 6, L'x');
    // A low surrogate with no high one before it, which has no valid UTF-8 form of its own.
    // Neither path names an existing item, so sharing is all that is offered.
    const std::wstring surrogate = rw + L"\\bad" + std::wstring(1, static_cast<wchar_t>(0xDC00));
    EXPECT_EQ(Query({huge, surrogate}, &items), kMenuDone);
    EXPECT_EQ(Describe(items), "1 ");

    PipeServer server(shell_test::kTestUserPipe, shell_test::kTestUserMutex);
    const auto batch = Send(server, {huge, surrogate}, 1);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_NE(batch[0].find("e4:lasti1ee"), std::string::npos);
    // The filler takes one byte per character, so a message shorter than the path would mean that
    // the path had been cut.
    EXPECT_GT(batch[0].size(), huge.size());
}

}  // namespace

#endif  // _WIN32
