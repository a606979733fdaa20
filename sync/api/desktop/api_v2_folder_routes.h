// The version-2 routes that list, add, show, change and remove synced
// folders ("/api/v2/folders" and "/api/v2/folders/{fid}" with its activity).
// A folder is connected (in the core's list) or only listed by the user's
// device folder; "{fid}" names one by its decimal id or its hexadecimal
// share id.
//
// Threads: core message thread (the handlers take the core lock).
#pragma once

#include <cstdint>
#include <string>

#include "sync/util/benc_entity.h"

class ApiConnection;
class BaseTransfer;
class CoreFolders;
struct DeviceFolderRecord;

namespace ApiV2Folders {

// The "{fid}" text of a request.
std::string FidText(const BencodedDict& params);
// The connected folder "{fid}" names: its decimal id, else its share id in
// hexadecimal; never a service folder or one being removed.
BaseTransfer* FindFolderParam(CoreFolders& core, const BencodedDict& params);
// The device folder's record "{fid}" names by its decimal id.
bool FindDeviceFolderParam(CoreFolders& core, const BencodedDict& params, DeviceFolderRecord* out);

int GetFolders(uintptr_t context, int authenticated, BencodedDict& params,
               std::string& content_type, std::string& body, ApiConnection* connection);
int PostFolders(uintptr_t context, int authenticated, BencodedDict& params,
                std::string& content_type, std::string& body, ApiConnection* connection);
int GetFoldersActivity(uintptr_t context, int authenticated, BencodedDict& params,
                       std::string& content_type, std::string& body, ApiConnection* connection);
int GetFolder(uintptr_t context, int authenticated, BencodedDict& params, std::string& content_type,
              std::string& body, ApiConnection* connection);
int DeleteFolder(uintptr_t context, int authenticated, BencodedDict& params,
                 std::string& content_type, std::string& body, ApiConnection* connection);
int UpdateFolder(uintptr_t context, int authenticated, BencodedDict& params,
                 std::string& content_type, std::string& body, ApiConnection* connection);
int GetFolderActivity(uintptr_t context, int authenticated, BencodedDict& params,
                      std::string& content_type, std::string& body, ApiConnection* connection);

}  // namespace ApiV2Folders
