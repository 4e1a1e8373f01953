// A shared library with help but no entry_point: not a plug-in.
extern "C" __attribute__((visibility("default"))) void help() {}
