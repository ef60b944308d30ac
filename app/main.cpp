// Entry of the viewer: everything happens in run, which never returns.
#include "app/shell/shell.hpp"

int main(int argc, char** argv) { vl::run(argc, argv); }
