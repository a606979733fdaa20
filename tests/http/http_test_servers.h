// The servers the HTTP client's tests and benchmarks talk to, all real
// processes on loopback: nginx with a configuration written here (plain or
// TLS, with certificates that openssl makes for a test authority), and the
// odd-reply server of odd_http_server.py for replies no real server sends.
// Each process is started on a free port and ended (by its own pid) with its
// owner.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

inline bool HaveProgram(const char* path) {
    return access(path, X_OK) == 0;
}

inline uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

inline bool Accepts(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

inline bool WaitAccepts(uint16_t port) {
    for (int i = 0; i < 500; ++i) {
        if (Accepts(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process, ended with SIGTERM and reaped with its owner.
class Child {
public:
    // With `port_line`, the child's first line of output is read as its port.
    Child(std::vector<std::string> argv, bool port_line) {
        int out[2] = {-1, -1};
        if (port_line && pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            if (port_line) {
                dup2(out[1], 1);
                close(out[0]);
                close(out[1]);
            }
            std::vector<char*> args;
            for (std::string& arg : argv) args.push_back(arg.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (!port_line) return;
        close(out[1]);
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    uint16_t port() const { return port_; }
    bool ok() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

#ifdef VUDI_SOURCE_DIR
// The reply server of `mode` (see odd_http_server.py).
class OddServer : public Child {
public:
    explicit OddServer(const std::string& mode)
        : Child({"/usr/bin/env", "python3",
                 std::string(VUDI_SOURCE_DIR) + "/tests/http/odd_http_server.py", mode},
                true) {}
};

// The HTTPS server of recording_https_server.py with the certificate
// `name` of MakeTestCertificates in `dir`: every request it reads goes into
// `dir`/requests.txt, and each is answered 200 with `reply`.
class RecordingServer : public Child {
public:
    RecordingServer(const std::string& dir, const std::string& name, const std::string& reply)
        : Child(
              {"/usr/bin/env", "python3",
               std::string(VUDI_SOURCE_DIR) + "/tests/http/recording_https_server.py",
               dir + "/" + name + ".pem", dir + "/" + name + ".key", dir + "/requests.txt", reply},
              true),
          record_(dir + "/requests.txt") {}

    // What the server was sent so far.
    std::string Received() const {
        std::ifstream in(record_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string record_;
};
#endif

// A test authority and server certificates signed by it, made by openssl in
// `dir`: "ca.pem"; "server.pem"/"server.key" for localhost and 127.0.0.1;
// "other.pem"/"other.key" for other.example only; "expired.pem"/
// "expired.key" for localhost and 127.0.0.1, whose validity ended a day
// before it began.
inline bool MakeTestCertificates(const std::string& dir) {
    const std::string d = dir + "/";
    WriteFile(d + "server.ext",
              "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    WriteFile(d + "expired.ext",
              "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    WriteFile(d + "other.ext", "subjectAltName=DNS:other.example\nbasicConstraints=CA:FALSE\n");
    if (!Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "ca.key -out " + d +
             "ca.pem -days 2 -subj /CN=Vudi\\ Test\\ CA -addext "
             "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"))
        return false;
    for (const char* name : {"server", "other", "expired"}) {
        const std::string base = d + name;
        const char* days = std::string(name) == "expired" ? "-1" : "2";
        if (!Run("openssl req -newkey rsa:2048 -nodes -keyout " + base + ".key -out " + base +
                 ".csr -subj /CN=" + name) ||
            !Run("openssl x509 -req -in " + base + ".csr -CA " + d + "ca.pem -CAkey " + d +
                 "ca.key -CAcreateserial -days " + days + " -out " + base + ".pem -extfile " +
                 base + ".ext"))
            return false;
    }
    return true;
}

// nginx serving `dir`/www on a free port; `tls_name` "server" or "other"
// picks the certificate (empty: plain HTTP).
class Nginx {
public:
    Nginx(const std::string& dir, const std::string& tls_name = "") : dir_(dir) {
        port_ = FreePort();
        const std::string listen =
            "127.0.0.1:" + std::to_string(port_) + (tls_name.empty() ? "" : " ssl");
        std::string tls;
        if (!tls_name.empty())
            tls = "    ssl_certificate " + dir + "/" + tls_name + ".pem;\n" +
                  "    ssl_certificate_key " + dir + "/" + tls_name + ".key;\n";
        const std::string temp = dir + "/nginx_temp";
        Run("mkdir -p " + temp);
        WriteFile(dir + "/nginx.conf",
                  std::string(geteuid() == 0 ? "user root;\n" : "") +
                      "worker_processes 1;\ndaemon off;\n"
                      "error_log " +
                      dir + "/error.log;\npid " + dir +
                      "/nginx.pid;\n"
                      "events { worker_connections 256; }\n"
                      "http {\n  access_log off;\n"
                      "  client_body_temp_path " +
                      temp + ";\n  proxy_temp_path " + temp + ";\n  fastcgi_temp_path " + temp +
                      ";\n  uwsgi_temp_path " + temp + ";\n  scgi_temp_path " + temp +
                      ";\n"
                      "  types { text/plain txt; application/json conf; }\n"
                      "  default_type application/octet-stream;\n"
                      "  keepalive_requests 100000;\n  keepalive_timeout 60s;\n"
                      "  server {\n    listen " +
                      listen + ";\n" + tls + "    root " + dir +
                      "/www;\n"
                      "    location /gzip/ { gzip on; gzip_types text/plain; "
                      "gzip_min_length 1; }\n"
                      "    location /static/ { gzip_static on; }\n"
                      "    location = /empty { return 204; }\n"
                      "    location = /moved { return 301 /small.txt; }\n"
                      "  }\n}\n");
        child_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"},
            false);
        ok_ = child_->ok() && WaitAccepts(port_);
    }

    uint16_t port() const { return port_; }
    bool ok() const { return ok_; }
    std::string Url(const std::string& path, bool tls = false) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    std::string dir_;
    uint16_t port_ = 0;
    bool ok_ = false;
    std::unique_ptr<Child> child_;
};

}  // namespace httptest
