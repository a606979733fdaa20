/*
 * Answers a message with a log line holding its kind and its id, then drops it; the two methods
 * with a result return false, so the caller learns that nothing was taken. The uploader half
 * likewise logs that it has no use for the server or sender it is given and keeps neither.
 */
#include "sync/management/management_receivers.h"

#include "sync/logging/pnlog.h"

namespace {
constexpr uint32_t kUnsupported = 0x80200000;

void LogDropped(const char* what, const BencodedDict& message) {
    LogMessage(kUnsupported, "HVN: %s not handled by this agent, dropped (id %s)", what,
               message.GetText("id").c_str());
}
}  // namespace

bool NullManagementMessageReceiver::ApplyPolicy(const BencodedDict& policy) {
    LogDropped("policy", policy);
    return false;
}

void NullManagementMessageReceiver::HandleAction(const BencodedDict& action) {
    LogDropped("action", action);
}

// The reply is left untouched; false tells the caller not to read it.
bool NullManagementMessageReceiver::HandleActionCancel(const BencodedDict& cancel, BencodedDict*) {
    LogDropped("action_cancel", cancel);
    return false;
}

void NullManagementMessageReceiver::HandleEvent(const BencodedDict& event) {
    LogDropped("event", event);
}

void NullManagementMessageReceiver::HandleJobRequest(const BencodedDict& request) {
    LogDropped("halvernCpu request", request);
}

void NullManagementEventsUploader::SetEventsServer(const std::string& url) {
    LogMessage(kUnsupported, "HVN: no events uploader in this agent; events server %s unused",
               url.c_str());
}

// The sender is taken by value and dies with this call.
void NullManagementEventsUploader::SetEventsSender(ManagementConfirmedSender) {
    DebugLog(0x10200000, "HVN: no events uploader in this agent; events stay here");
}
