// Turns the copy of an encrypted folder kept by a device without its key back
// into plain files, offline, from the folder's secret and the copy's folder
// database. The decryptor arrives with the folder databases it reads; until
// then Run refuses every request and says so in the log.
//
// Threads: the start-up thread of a one-shot command.
#pragma once

#include <string>

class FolderDecryptor {
public:
    // True when the secret could be used (single entries may still fail).
    // The secret is never logged.
    static bool Run(const std::string& secret, const std::string& db_path,
                    const std::string& encrypted_folder, const std::string& output_folder);
};
