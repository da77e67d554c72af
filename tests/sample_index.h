// The committed sample streams under demo/media, as tests and benches replay
// them: NAME holds the frames back to back, NAME.index a line per frame.
//
// Header-only and standard C++ alone, so that a bench which must not link the
// SDK or the test peers (the bare-writer floor) reads samples the same way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel_test {

// Where one frame lies in the sample file, and what it is.
struct SampleEntry {
    bool video = false;  // media=0; audio otherwise
    bool key = false;
    uint32_t offset = 0, len = 0, ts = 0;
};

// The entries of `index_path` in file order. A line that does not parse, and
// a frame that would end past `file_size` bytes, are left out.
inline std::vector<SampleEntry> ReadSampleIndex(const std::string& index_path,
                                                uint64_t file_size = UINT64_MAX) {
    std::ifstream index(index_path);
    std::vector<SampleEntry> out;
    std::string line;
    while (std::getline(index, line)) {
        unsigned media, offset, len, ts, key;
        if (std::sscanf(line.c_str(), "media=%u,offset=%u,len=%u,timestamp=%u,key=%u", &media,
                        &offset, &len, &ts, &key) != 5 ||
            uint64_t{offset} + len > file_size)
            continue;
        out.push_back({media == 0, key == 1, offset, len, ts});
    }
    return out;
}

// The whole file at `path`; empty when it cannot be read.
inline std::string ReadSampleFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace kestrel_test
