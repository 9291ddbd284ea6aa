#include "startup/startup.h"

int main(int argc, char** argv) { return latchkey::startup::Main(argc, argv); }
