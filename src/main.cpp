#include "startup/startup.h"

int main() { return latchkey::startup::Run(); }
