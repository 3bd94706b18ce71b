#include "cmd/velmora-worker/startup.h"

int main() { return velmora::daemon::Main(); }
