#include "monserver/http/inflater.h"

namespace monserver {

Inflater::~Inflater() {
    if (started_) inflateEnd(&z_);
}

bool Inflater::start() {
    // 15 + 32: a gzip or a zlib header, told apart by the library.
    started_ = inflateInit2(&z_, 15 + 32) == Z_OK;
    return started_;
}

bool Inflater::feed(const char *data, std::size_t size, std::string &out, std::size_t limit) {
    z_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    z_.avail_in = static_cast<uInt>(size);
    char chunk[16384];
    while (z_.avail_in > 0 && !ended_ && out.size() <= limit) {
        z_.next_out = reinterpret_cast<Bytef *>(chunk);
        z_.avail_out = sizeof chunk;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) return false;
        out.append(chunk, sizeof chunk - z_.avail_out);
        ended_ = rc == Z_STREAM_END;
    }
    return true;
}

}  // namespace monserver
