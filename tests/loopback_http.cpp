#include "loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <stdexcept>

namespace ae_test {

namespace {

void send_all(int fd, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

loopback_http::loopback_http(std::map<std::string, std::string> files) : mode_(mode::files), files_(std::move(files))
{
    start();
}

loopback_http::loopback_http(mode m, std::string body) : mode_(m), body_(std::move(body))
{
    start();
}

void loopback_http::start()
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

loopback_http::~loopback_http()
{
    stop_ = true;
    thread_.join();
    for (int fd : clients_)
        close(fd);
    close(listener_);
}

std::string loopback_http::url(const std::string &name) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void loopback_http::serve()
{
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        answer(fd);
    }
}

void loopback_http::answer(int fd)
{
    // The request is read up to its blank line, so the client is known to be waiting for the answer.
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
    }
    if (mode_ == mode::files) {
        // "GET /name HTTP/1.1": the name lies between the first " /" and the next space.
        const size_t start = request.find(" /"),
                     end = start == std::string::npos ? start : request.find(' ', start + 2);
        const auto file = files_.find(end == std::string::npos ? "" : request.substr(start + 2, end - start - 2));
        const std::string status = file == files_.end() ? "404 Not Found" : "200 OK";
        const std::string &body = file == files_.end() ? std::string() : file->second;
        send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
        close(fd);
        return;
    }
    if (mode_ != mode::silent) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
        send_all(fd, head + body_.substr(0, body_.size() / 2));
    }
    if (mode_ == mode::cut)
        close(fd);
    else
        clients_.push_back(fd);  // held open, silent, until the server stops
}

loopback_https::loopback_https(const std::string &cert, const std::string &key, const std::string &file)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make pipes");
    const std::string script = std::string(AE_TEST_SCRIPTS) + "/tls_server.py";
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execlp("python3", "python3", script.c_str(), cert.c_str(), key.c_str(), file.c_str(), nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_server_ = in[1];
    char line[32] = {};
    FILE *from_server = fdopen(out[0], "r");
    if (!from_server || !std::fgets(line, sizeof line, from_server) || (port_ = std::atoi(line)) <= 0)
        throw std::runtime_error("the https server did not start");
    std::fclose(from_server);
}

loopback_https::~loopback_https()
{
    close(to_server_);
    waitpid(pid_, nullptr, 0);
}

std::string loopback_https::url(const std::string &name) const
{
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

}  // namespace ae_test
