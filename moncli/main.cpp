#include "moncli/app.h"

int main(int argc, char **argv) { return moncli::run(argc, argv); }
