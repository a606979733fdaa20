// Feeds arbitrary bytes to the readers of the device folder's records, as
// another device may have written them: a device record with its rename,
// a folder record, a folder mode, an invitation and an access request. Every
// record that reads as valid must write a dictionary that reads back as the
// same record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/reached.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/user_identity.h"
#include "sync/mydevices/md_records.h"
#include "sync/util/benc_entity.h"

namespace {

fuzz_reach::Path g_device("device record read, written, read again the same");
fuzz_reach::Path g_folder("folder record read, written, read again the same");
fuzz_reach::Path g_mode("folder mode read, written, read again the same");
fuzz_reach::Path g_invite("invitation or request read, written, read again the same");

BencodedDict Written(const MdSerializable& record) {
    BencodedDict out;
    if (record.ToDict(out) != 0) __builtin_trap();
    return out;
}

void CheckDevice(const BencodedDict& stored) {
    const BencodedDict* diff = stored.GetDict("diff");
    MdDeviceInfo device(stored, diff ? *diff : BencodedDict());
    if (!device.IsValid()) return;
    MdDeviceInfo again(Written(device));
    if (again.GetPeerId() != device.GetPeerId() ||
        again.IsDisconnected() != device.IsDisconnected())
        __builtin_trap();
    if (!device.IsDisconnected() &&
        (again.DiffersFrom(device) || again.GetName() != device.GetName()))
        __builtin_trap();
    g_device.Hit();
}

void CheckFolder(const BencodedDict& stored, const std::shared_ptr<UserIdentity>& identity) {
    MdFolderInfo folder(stored, identity);
    if (!folder.IsValid()) return;
    MdFolderInfo again(Written(folder), identity);
    if (!again.IsValid() || !again.GetKey()->IsSameFolder(*folder.GetKey()) ||
        again.GetId() != folder.GetId() || again.GetName() != folder.GetName() ||
        again.GetStatus() != folder.GetStatus() || again.GetCreateTime() != folder.GetCreateTime())
        __builtin_trap();
    g_folder.Hit();
}

void CheckMode(const BencodedDict& stored) {
    MdFolderMode mode(stored);
    if (!mode.IsValid()) return;
    if (!(MdFolderMode(Written(mode)) == mode)) __builtin_trap();
    g_mode.Hit();
}

void CheckInviteAndRequest(const BencodedDict& stored) {
    MdInviteInfo invite(stored);
    if (invite.IsValid(0)) {
        MdInviteInfo again(Written(invite));
        if (again.GetKey() != invite.GetKey() || again.GetValidTill() != invite.GetValidTill() ||
            again.GetInvite() == nullptr || !again.GetInvite()->Equals(*invite.GetInvite()))
            __builtin_trap();
        g_invite.Hit();
    }
    MdRequestInfo request(stored);
    if (request.IsValid()) {
        MdRequestInfo again(Written(request));
        if (again.GetUserId() != request.GetUserId() || again.GetInvite() != request.GetInvite() ||
            again.GetPermissions() != request.GetPermissions())
            __builtin_trap();
        g_invite.Hit();
    }
}

}  // namespace

int MdRecordsFuzzOne(const uint8_t* data, size_t size) {
    // One identity for the whole run: making one costs two RSA key pairs.
    static const std::shared_ptr<UserIdentity> identity = std::make_shared<UserIdentity>("fuzz");
    if (size == 0) return 0;
    BencodedDict stored(ByteVector(data, size));
    if (!stored.IsDict()) return 0;
    CheckDevice(stored);
    CheckFolder(stored, identity);
    CheckMode(stored);
    CheckInviteAndRequest(stored);
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return MdRecordsFuzzOne(data, size);
}
#endif
