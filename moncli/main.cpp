#include <malloc.h>

#include "moncli/app.h"

int main(int argc, char **argv) {
    // moncli runs one command and exits. Memory freed along the way (a large
    // answer's parse, say) is kept for the allocations that follow rather
    // than handed back to the kernel, which would only have to supply fresh
    // zeroed pages again a moment later; large blocks come from the same heap
    // for the same reason.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    return moncli::run(argc, argv);
}
