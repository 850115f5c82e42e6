#include "orvo_installer/orvo_installer.hpp"

int main(int argc, char** argv) { return orvo_installer::entrypoint(argc, argv); }
