// Scratch folders and whole-file reads and writes for the tests.
#pragma once

#include <string>

namespace test_support {

// A fresh private folder under the temporary directory, removed with
// everything in it when the object goes, even where a test took away the
// owner's rights on it or on a folder inside.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The bytes of a file; "" when it cannot be read.
std::string readFile(const std::string &path);

// Replaces the file's contents with `content`.
void writeFile(const std::string &path, const std::string &content);

}  // namespace test_support
