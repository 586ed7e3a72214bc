#include "moncli/app.h"
#include "moncli/heap.h"

int main(int argc, char **argv) {
    moncli::prepareHeap();
    return moncli::run(argc, argv);
}
