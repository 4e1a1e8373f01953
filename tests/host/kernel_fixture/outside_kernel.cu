// "outside_touch": a kernel of a module the fixture loads itself, outside the
// round's module.
extern "C" __global__ void outside_touch(unsigned int* word) { *word += 1; }
