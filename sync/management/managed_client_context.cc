/*
 * Writes the learnt server facts as keys of a dictionary the caller has opened, reads them back,
 * and clears them for a new server address. Save and Load share their key names, so a key renamed
 * in one must be renamed in the other. The events server, the tag environment and the last reports
 * are not saved.
 */
#include "sync/management/managed_client_context.h"

#include "sync/util/sync_serializer.h"

void ManagedClientContext::Save(SyncSerializer& out) const {
    out.AppendString("management_server_address");
    out.AppendText(server_address);
    out.AppendString("policy_id");
    out.AppendInt64(applied_policy_id);
    out.AppendString("client_token");
    out.AppendText(client_token);
    out.AppendString("policy");
    out.AppendEntity(stored_policy);
    out.AppendString("last_server_addr");
    out.AppendSockAddr(last_server_address);
    // An empty digest is not written and Load ignores one, so a loaded context without a pin holds
    // a null pointer.
    if (fingerprint && !fingerprint->empty()) {
        out.AppendString("fingerprint");
        out.AppendByteVector(*fingerprint);
    }
}

void ManagedClientContext::Load(const BencodedDict& saved) {
    server_address = saved.GetText("management_server_address");
    applied_policy_id = saved.GetInt64("policy_id", 0);
    client_token = saved.GetText("client_token");
    uint64_t length = 0;
    if (const char* bytes = saved.GetString("last_server_addr", &length)) {
        SockAddr address;
        // Parsed into a local first: malformed bytes leave the earlier address in place.
        if (address.FromCompact(reinterpret_cast<const uint8_t*>(bytes), length))
            last_server_address = address;
    }
    if (const BencodedDict* policy = saved.GetDict("policy")) stored_policy.CopyFrom(*policy);
    ByteVector digest = saved.GetByteVector("fingerprint");
    if (!digest.empty()) fingerprint = std::make_shared<ByteVector>(std::move(digest));
}

void ManagedClientContext::Reset(const std::string& address) {
    server_address = address;
    fingerprint.reset();
    client_token.clear();
    events_server_url.clear();
    applied_policy_id = -1;
    stored_policy = BencodedDict();
    last_status = BencodedDict();
    last_resources = BencodedDict();
    tag_environment.clear();
    last_server_address = SockAddr();
}
