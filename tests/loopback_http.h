// A tiny HTTP server on 127.0.0.1, for tests of network inputs: one that serves files, and ones that
// misbehave on purpose, for inputs that stall or break.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ae_test {

class loopback_http {
public:
    enum class mode {
        silent,  // accepts and never answers
        stall,   // answers with the full length, sends half the body, then waits for ever
        cut,     // answers with the full length, sends half the body, then closes
        files,   // answers each GET of a name it holds with that file, whole, and others with 404
    };
    loopback_http(mode m, std::string body);
    explicit loopback_http(std::map<std::string, std::string> files);
    ~loopback_http();  // stops serving: every connection is closed and the thread joined
    loopback_http(const loopback_http &) = delete;
    loopback_http &operator=(const loopback_http &) = delete;

    std::string url(const std::string &name) const;

private:
    void start();
    void serve();
    void answer(int fd);

    mode mode_;
    std::string body_;
    std::map<std::string, std::string> files_;
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An https server on 127.0.0.1 (tls_server.py, in a process of its own) that answers every GET with one
// file, under the certificate and key given.
class loopback_https {
public:
    loopback_https(const std::string &cert, const std::string &key, const std::string &file);
    ~loopback_https();  // closes the server's standard input, which stops it, and waits for it
    loopback_https(const loopback_https &) = delete;
    loopback_https &operator=(const loopback_https &) = delete;

    std::string url(const std::string &name) const;

private:
    int pid_ = -1;
    int to_server_ = -1;
    int port_ = 0;
};

}  // namespace ae_test
