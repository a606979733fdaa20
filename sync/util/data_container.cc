#include "sync/util/data_container.h"

#include <cstdlib>

#include "sync/util/files/file_io.h"

FileData::FileData(const std::string& path) {
    size_t size = 0;
    char* data = ReadWholeFile(path.c_str(), &size);
    if (!data) {
        error_ = kCannotOpen;
        return;
    }
    bytes_.assign(reinterpret_cast<const uint8_t*>(data),
                  reinterpret_cast<const uint8_t*>(data) + size);
    free(data);
}

FileData::FileData(ByteVector&& bytes) : bytes_(std::move(bytes)) {
    if (bytes_.empty()) error_ = kEmptyBuffer;
}

const uint8_t* FileData::Release() {
    const uint8_t* data = GetData();
    // resize, not clear-and-shrink: the storage stays until destruction, so
    // the pointer handed out remains readable.
    bytes_.resize(0);
    return data;
}
