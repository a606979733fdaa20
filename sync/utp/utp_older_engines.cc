/*
 * Forwards the first two generations to their contexts' own Create functions; a third-generation
 * request ignores its configuration and gets a new null context.
 */
#include "sync/utp/utp_older_engines.h"

#include "sync/utp/utp1_context.h"
#include "sync/utp/utp2_context.h"

std::unique_ptr<UtpContext> OlderUtpEngines::MakeUtpContext() {
    return Utp1::UTPContext::Create();
}

std::unique_ptr<UtpContext> OlderUtpEngines::MakeUtp2Context() {
    return Utp2::UTP2Context::Create();
}

std::shared_ptr<Utp3::IContext> OlderUtpEngines::MakeUtp3Context(
    const Utp3::ContextConfig& /*config*/) {
    return std::make_shared<Utp3::NullUtp3Context>();
}
