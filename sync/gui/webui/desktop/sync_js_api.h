// The page API's action table; only its stop at shutdown exists so far.
//
// Threads: Stop from the shutdown thread without the core lock.
#pragma once

class BaseJSApi {
public:
    virtual ~BaseJSApi() = default;
    virtual void Stop() {}
};

class SyncJSApi : public BaseJSApi {};
