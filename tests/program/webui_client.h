// A browser's side of the web UI for the program tests: curl with the
// login, the session cookie and its token on "/gui/?action=...".
#pragma once

#include <string>
#include <utility>

#include "tests/program/started_program_test.h"
#include "tests/program/two_devices.h"

namespace program_test {

// One program with the web UI on loopback; its log-in, cookie and token.
class WebuiClient {
public:
    WebuiClient(Device& device, std::string login) : device_(device), login_(std::move(login)) {}

    bool WaitForPort() {
        return WaitFor([&] {
            port_ = ReadFile(device_.dir + "/store/http.port");
            return !port_.empty();
        });
    }
    // Takes the token page with the session cookie; false without a token.
    bool OpenSession() {
        const std::string page =
            Shell(prefix_ + "curl -s -c " + Jar() + " " + Login() + Url("/gui/token.html"));
        const std::string open = "<div id='token' style='display:none;'>";
        const size_t at = page.find(open);
        if (at == std::string::npos) return false;
        token_ = page.substr(at + open.size(), page.find('<', at + open.size()) - at - open.size());
        return !token_.empty();
    }
    // The whole answer (head and body) of an action; `query` adds
    // "&name=value" pairs, already encoded.
    std::string Action(const std::string& action, const std::string& query = "") {
        return Shell(prefix_ + "curl -sS -i -b " + Jar() + " " + Login() + "'" +
                     Url("/gui/?token=" + token_ + "&action=" + action + query) + "'");
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
    std::string Login() const { return login_.empty() ? "" : "-u '" + login_ + "' "; }
    std::string Jar() const { return device_.dir + "/cookies"; }
    void SetLogin(const std::string& login) { login_ = login; }
    // A program in a network namespace of its own is reached from inside it.
    void SetNamespace(const std::string& name) { prefix_ = InNamespace(name); }

private:
    Device& device_;
    std::string login_;
    std::string port_;
    std::string token_;
    std::string prefix_;
};

// The JSON text of a key's string value in an answer; empty when absent.
inline std::string JsonText(const std::string& answer, const std::string& key) {
    const std::string marker = "\"" + key + "\":\"";
    const size_t at = answer.find(marker);
    if (at == std::string::npos) return std::string();
    const size_t end = answer.find('"', at + marker.size());
    return answer.substr(at + marker.size(), end - at - marker.size());
}

}  // namespace program_test
