// Archives and gzip members made for the tests: by zlib and minizip where
// the format is plain, byte by byte where a test needs an unusual header.
#pragma once

#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zip_test {

// DEFLATE data in the framing the window bits choose: negative for raw data,
// 16 added for a gzip member (with the header, when given).
inline std::string Deflate(const std::string& data, int window_bits, gz_header* header = nullptr,
                           size_t header_room = 0) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    if (header) deflateSetHeader(&stream, header);
    std::string out(deflateBound(&stream, data.size()) + 64 + header_room, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

inline std::string RawDeflate(const std::string& data) {
    return Deflate(data, -MAX_WBITS);
}

struct GzipFields {
    std::string name;     // FNAME when not empty
    std::string comment;  // FCOMMENT when not empty
    std::string extra;    // FEXTRA when not empty
    bool header_crc = false;
};

// A gzip member written by zlib.
inline std::string Gzip(const std::string& data, const GzipFields& fields = {}) {
    gz_header header{};
    std::string name = fields.name;
    std::string comment = fields.comment;
    std::string extra = fields.extra;
    header.name = name.empty() ? nullptr : reinterpret_cast<Bytef*>(name.data());
    header.comment = comment.empty() ? nullptr : reinterpret_cast<Bytef*>(comment.data());
    header.extra = extra.empty() ? nullptr : reinterpret_cast<Bytef*>(extra.data());
    header.extra_len = static_cast<uInt>(extra.size());
    header.hcrc = fields.header_crc ? 1 : 0;
    header.os = 3;
    return Deflate(data, MAX_WBITS + 16, &header, name.size() + comment.size() + extra.size());
}

inline void PutLittleEndian(std::string& bytes, size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

inline std::string LittleEndian(uint64_t value, int width) {
    std::string bytes(width, '\0');
    PutLittleEndian(bytes, 0, value, width);
    return bytes;
}

// One local file header with its name, extra field and data, as written by
// hand: sizes default to the data's (stored) or the given sizes.
struct LocalEntry {
    std::string name;
    std::string data;  // the bytes as stored (deflated already for method 8)
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t uncompressed_size = 0;
    std::string extra;
    int64_t compressed_size = -1;  // -1: the data's length

    std::string Bytes() const {
        std::string header =
            LittleEndian(0x04034B50, 4) + LittleEndian(20, 2) + LittleEndian(flags, 2) +
            LittleEndian(method, 2) + LittleEndian(0, 4) /* time and date */ +
            LittleEndian(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                               static_cast<uInt>(data.size())),
                         4) +
            LittleEndian(compressed_size < 0 ? data.size() : static_cast<uint64_t>(compressed_size),
                         4) +
            LittleEndian(uncompressed_size, 4) + LittleEndian(name.size(), 2) +
            LittleEndian(extra.size(), 2);
        return header + name + extra + data;
    }
};

inline LocalEntry Stored(const std::string& name, const std::string& contents) {
    LocalEntry entry;
    entry.name = name;
    entry.data = contents;
    entry.uncompressed_size = static_cast<uint32_t>(contents.size());
    return entry;
}

inline LocalEntry Deflated(const std::string& name, const std::string& contents) {
    LocalEntry entry;
    entry.name = name;
    entry.data = RawDeflate(contents);
    entry.method = 8;
    entry.uncompressed_size = static_cast<uint32_t>(contents.size());
    return entry;
}

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A whole archive written by minizip (central directory included), read back
// as bytes. Method 0 stores, 8 deflates.
inline std::string MinizipArchive(const std::vector<std::pair<std::string, std::string>>& entries,
                                  int method = Z_DEFLATED) {
    char path[] = "/tmp/vudi-zip-test-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    zipFile archive = zipOpen64(path, APPEND_STATUS_CREATE);
    for (const auto& [name, contents] : entries) {
        zip_fileinfo info{};
        zipOpenNewFileInZip64(archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                              method == 0 ? 0 : Z_DEFAULT_COMPRESSION, 0);
        zipWriteInFileInZip(archive, contents.data(), static_cast<unsigned>(contents.size()));
        zipCloseFileInZip(archive);
    }
    zipClose(archive, nullptr);
    std::string bytes = ReadWhole(path);
    unlink(path);
    return bytes;
}

}  // namespace zip_test
