#include "daemon.h"

int main(int argc, char** argv) { return tessolink::daemon::Main(argc, argv); }
