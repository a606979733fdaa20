/*
 * Refuses each request by logging the three paths and returning false; the secret stays out of the
 * log and no file is decrypted.
 */
#include "sync/fs/util/folder_decryptor.h"

#include "sync/logging/pnlog.h"

bool FolderDecryptor::Run(const std::string& secret, const std::string& db_path,
                          const std::string& encrypted_folder, const std::string& output_folder) {
    (void)secret;
    LogMessage(LOG_FS, "Decrypting %s (database %s) into %s is not available in this build",
               encrypted_folder.c_str(), db_path.c_str(), output_folder.c_str());
    return false;
}
