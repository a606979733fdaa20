// The first- and second-generation engines for the UDP socket managers. The
// third generation is added on top by Utp3::EnginesWithUtp3; on its own this
// set answers its contexts with the null one.
//
// Threads: any; each context it makes then belongs to the manager that asked.
#pragma once

#include <memory>

#include "sync/utp/utp_engines.h"

class OlderUtpEngines : public UtpEngines {
public:
    std::unique_ptr<UtpContext> MakeUtpContext() override;
    std::unique_ptr<UtpContext> MakeUtp2Context() override;
    std::shared_ptr<Utp3::IContext> MakeUtp3Context(const Utp3::ContextConfig& config) override;
};
