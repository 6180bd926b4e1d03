// FreeLoopbackPort: a TCP port on 127.0.0.1 where nothing listens at this moment.
#pragma once

// The kernel has just handed the port out and we let it go, so it is very likely still free a
// moment later; a server that loses the race to another program tries again. 0 when the
// kernel gives none.
int FreeLoopbackPort();
