// Where the UDP socket manager gets its three stream engines from. The
// program hands the manager the real engines; NullUtpEngines stands in while
// the transport's folder has none, and every connection over it fails.
//
// Threads: the manager asks from the thread that makes it or starts it.
#pragma once

#include <memory>

#include "sync/utp/utp3_config.h"
#include "sync/utp/utp3_engine.h"
#include "sync/utp/utp_engine.h"

class UtpEngines {
public:
    virtual ~UtpEngines() = default;
    virtual std::unique_ptr<UtpContext> MakeUtpContext() = 0;
    virtual std::unique_ptr<UtpContext> MakeUtp2Context() = 0;
    virtual std::shared_ptr<Utp3::IContext> MakeUtp3Context(const Utp3::ContextConfig& config) = 0;
};

class NullUtpEngines : public UtpEngines {
public:
    std::unique_ptr<UtpContext> MakeUtpContext() override {
        return std::make_unique<NullUtpContext>();
    }
    std::unique_ptr<UtpContext> MakeUtp2Context() override {
        return std::make_unique<NullUtpContext>();
    }
    std::shared_ptr<Utp3::IContext> MakeUtp3Context(
        const Utp3::ContextConfig& /*config*/) override {
        return std::make_shared<Utp3::NullUtp3Context>();
    }
};
