#include "sync/net/proxy_settings.h"

ProxySettings g_proxy;
