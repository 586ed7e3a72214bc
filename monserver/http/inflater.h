// Inflates a gzip or zlib request body as it arrives.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace monserver {

class Inflater {
public:
    Inflater() = default;
    ~Inflater();
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    bool start();
    enum class Fed { Ok, Broken, Stopped };
    // Hands what `data` expands to to `sink`, a piece of at most 16 KiB at a
    // time, as it is inflated; a sink that returns false stops it (Stopped).
    Fed feed(const char *data, std::size_t size, const std::function<bool(std::string_view)> &sink);

private:
    z_stream z_{};
    bool started_ = false;
    bool ended_ = false;
};

}  // namespace monserver
