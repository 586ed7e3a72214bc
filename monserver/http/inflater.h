// Inflates a gzip or zlib request body as it arrives.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>

namespace monserver {

class Inflater {
public:
    Inflater() = default;
    ~Inflater();
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    bool start();
    // Appends what `data` expands to, stopping once `out` passes `limit`.
    // False on a broken stream.
    bool feed(const char *data, std::size_t size, std::string &out, std::size_t limit);

private:
    z_stream z_{};
    bool started_ = false;
    bool ended_ = false;
};

}  // namespace monserver
