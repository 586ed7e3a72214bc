#include "moncli/app.h"

#include <cstdlib>  // defines __GLIBC__ on the GNU C library
#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char **argv) {
#if defined(__GLIBC__)
    // A run builds and drops a few buffers of hundreds of kilobytes (answers,
    // their parse, the printed table). Taking them from the heap rather than
    // from maps of their own, and keeping freed heap rather than handing it
    // back, lets later ones reuse the pages of earlier ones instead of
    // faulting in fresh memory.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
#endif
    return moncli::run(argc, argv);
}
