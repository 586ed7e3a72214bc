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

Inflater::Fed Inflater::feed(const char *data, std::size_t size, const std::function<bool(std::string_view)> &sink) {
    z_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    z_.avail_in = static_cast<uInt>(size);
    char chunk[16384];
    // A full output piece may leave more to come even when the input is used up.
    while (!ended_) {
        z_.next_out = reinterpret_cast<Bytef *>(chunk);
        z_.avail_out = sizeof chunk;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR) break;  // no progress possible until more input comes
        if (rc != Z_OK && rc != Z_STREAM_END) return Fed::Broken;
        ended_ = rc == Z_STREAM_END;
        const std::size_t produced = sizeof chunk - z_.avail_out;
        if (produced > 0 && !sink(std::string_view(chunk, produced))) return Fed::Stopped;
        if (z_.avail_in == 0 && z_.avail_out != 0) break;
    }
    return Fed::Ok;
}

}  // namespace monserver
