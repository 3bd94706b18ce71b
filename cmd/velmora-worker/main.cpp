/*
 * Hands the command line to Main, whose result becomes the exit status.
 */
#include "cmd/velmora-worker/startup.h"

int main(int argc, char** argv) { return velmora::daemon::Main(argc, argv); }
