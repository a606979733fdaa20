#include "sync/net/socket_rate.h"

NetStats& GetCountedNetStats() {
    // Never destroyed: sockets may still report while the process ends.
    static NetStats* counted = new NetStats;
    return *counted;
}
