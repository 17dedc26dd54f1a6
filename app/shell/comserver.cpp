// The COM local server.

#include "app/shell/comserver.h"

void RunComServer() {}
