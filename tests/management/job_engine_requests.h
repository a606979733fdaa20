// Job-engine requests as a management server writes them, and their replies
// as it reads them, written from the message format alone: a "halvernCpu"
// message whose "id" object names the job ("job") and the request
// ("reqId"), whose "cmd" names the command, and whose other top-level keys
// are the command's arguments. A reply carries the whole "id" object back
// as "reqId", and either "value" or "error".
#pragma once

#include <optional>
#include <string>

#include "tests/management/test_management_server.h"
#include "tests/support/mini_json.h"

namespace management_test {

// `id_json`: the request's "reqId" as JSON text (a number or a string);
// `arguments`: further members, each `"key":value`, comma-separated.
inline std::string JobRequest(const std::string& job, const std::string& id_json,
                              const std::string& cmd, const std::string& arguments = "") {
    minijson::Value message = minijson::Value::Object();
    message.Set("m", minijson::Value::Str("halvernCpu"));
    minijson::Value id = minijson::Value::Object();
    id.Set("job", minijson::Value::Str(job));
    minijson::Value req_id;
    if (!minijson::Parse(id_json, &req_id)) return std::string();
    id.Set("reqId", req_id);
    message.Set("id", id);
    message.Set("cmd", minijson::Value::Str(cmd));
    std::string text = minijson::ToText(message);
    if (!arguments.empty()) text = text.substr(0, text.size() - 1) + "," + arguments + "}";
    return text;
}

// One element of "args" of "runfunction".
inline std::string Argument(const std::string& name, const std::string& value_json) {
    return "{\"name\":\"" + name + "\",\"value\":" + value_json + "}";
}

// A "runfunction" request's arguments for a shell script.
inline std::string ShellScript(const std::string& script, const std::string& args_json = "[]") {
    minijson::Value text = minijson::Value::Str(script);
    return "\"lang\":\"sh\",\"name\":\"test\",\"shell\":\"/bin/sh\",\"text\":" +
           minijson::ToText(text) + ",\"args\":" + args_json;
}

// The "opts" argument of a transfer command: the secret under its key
// ("rw_secret" for sending, "ro_secret" for receiving), the location as JSON
// (a text or an object of machine traits to paths), and further members of
// "opts" (`"key":value`, comma-separated).
inline std::string TransferOptions(const std::string& secret_key, const std::string& secret,
                                   const std::string& location_json, const std::string& more = "") {
    std::string text = "\"opts\":{\"" + secret_key +
                       "\":" + minijson::ToText(minijson::Value::Str(secret)) +
                       ",\"location\":" + location_json;
    if (!more.empty()) text += "," + more;
    return text + "}";
}

// A location text as JSON.
inline std::string LocationText(const std::string& path) {
    return minijson::ToText(minijson::Value::Str(path));
}

// A policy entry that hands a job the folder policy of one secret: the
// folder's preferences as JSON.
inline std::string WorkflowTransferEntry(const std::string& id, const std::string& job_entry,
                                         const std::string& secret,
                                         const std::string& preferences_json) {
    return "{\"id\":" + minijson::ToText(minijson::Value::Str(id)) +
           ",\"type\":\"workflowTransfer\",\"workflowTransferId\":" +
           minijson::ToText(minijson::Value::Str(job_entry)) +
           ",\"secret\":" + minijson::ToText(minijson::Value::Str(secret)) +
           ",\"preferences\":" + preferences_json + "}";
}

// The next job-engine reply the server received, within `seconds`.
inline std::optional<minijson::Value> ExpectJobReply(TestManagementServer& server, int seconds) {
    return server.Expect("halvernCpu", seconds);
}

}  // namespace management_test
