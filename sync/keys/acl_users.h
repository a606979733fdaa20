// The users of a managed folder as its access list makes them: one record
// per access entry, with an access type that follows from the user's
// entries, and the owner's changes of a user's access type through signed
// entries (revoking, restoring and creating them).
//
// Access types: 0 no user, 1 access withdrawn, 2 read only, 3 read and
// write, 4 owner.
//
// A controller is built from the current list each time one is needed and
// dropped after use. Threads: core message thread, like the list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sync/keys/folder_acl.h"
#include "sync/util/byte_vector.h"

class BaseTransfer;
class ManagedFolderKey;

struct FolderUser {
    std::shared_ptr<AccessACLEntry> access;
    // A valid write / authority entry of the user, when there is one.
    std::shared_ptr<WriteACLEntry> write;
    std::shared_ptr<AuthorityACLEntry> authority;

    int GetAccessType() const;
};

class FolderUsersController {
public:
    enum AccessType { kNoUser = 0, kWithdrawn = 1, kReadOnly = 2, kReadWrite = 3, kOwner = 4 };

    // `transfer` is the folder the core listeners are told about (may be
    // null); the key must hold its access list.
    FolderUsersController(std::shared_ptr<ManagedFolderKey> key, BaseTransfer* transfer = nullptr);

    // This device holds an access entry and a valid authority entry.
    bool IsOwner() const;
    // The user with exactly that identity id, or null.
    std::shared_ptr<FolderUser> FindUser(const ByteVector& id) const;
    // The user of a Base32 id as people type it (either case, '-' and spaces
    // skipped); null when the text is no id of a user.
    std::shared_ptr<FolderUser> FindUserByText(const std::string& text) const;
    // Gives the user the access type (1 to 4) with entries signed by this
    // device's authority. False for a device that is no owner, a record
    // without an access entry, a type outside 1..4 and a type the user has.
    bool SetUserAccessType(FolderUser& user, int type);

    const std::shared_ptr<FolderUser>& GetOwnUser() const { return ownUser_; }
    const std::vector<std::shared_ptr<FolderUser>>& GetUsers() const { return users_; }

private:
    std::shared_ptr<ManagedFolderKey> key_;
    BaseTransfer* transfer_;
    std::shared_ptr<FolderUser> ownUser_;
    std::vector<std::shared_ptr<FolderUser>> users_;
};
