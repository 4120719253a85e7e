/*
 * A test HTTP server and an HTTPS one. The constructor stores the setup, then start() binds a
 * listener on a port the kernel picks and starts the serve thread. serve() polls for connections.
 * In files mode each one gets an answering thread that runs answer_file; the misbehaving modes are
 * answered on the serve thread itself. The destructor stops all of them through stop_, which every
 * loop checks at least every 20 ms. loopback_https runs a Python script as a child process, reads
 * its port from the script's first line of output, and stops it by closing the script's standard
 * input.
 */
#include "loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <stdexcept>

namespace ae_test {

namespace {

// Where a request asks its part of a file to begin and end ("Range: bytes=a-b" or "bytes=a-"), or false.
bool asked_range(const std::string &request, uint64_t *from, uint64_t *last)
{
    // The leading CRLF means only a header line matches, never the request line; the 15 skipped
    // bytes are the length of that needle.
    const size_t at = request.find("\r\nRange: bytes=");
    if (at == std::string::npos)
        return false;
    char *end = nullptr;
    const char *p = request.c_str() + at + 15;
    *from = std::strtoull(p, &end, 10);
    // A start with no digits, or no dash after the start, is not a range. For example,
    // "bytes=-500" parses as a negative number that ends at the CR, so it gives false.
    if (end == p || *end != '-')
        return false;
    *last = end[1] >= '0' && end[1] <= '9' ? std::strtoull(end + 1, nullptr, 10) : UINT64_MAX;
    // A reversed range such as 5-3 is refused; 7-7 asks for one byte.
    return *last >= *from;
}

}  // namespace

size_t loopback_http::send_all(int fd, const std::string &bytes)
{
    size_t sent = 0;
    // Checking stop_ lets the destructor end a long send. The result tells callers how much went
    // out, and a short result means the client left.
    while (sent < bytes.size() && !stop_) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
        // This counts every byte sent, head lines included.
        bytes_sent_ += static_cast<uint64_t>(n);
    }
    return sent;
}

loopback_http::loopback_http(std::map<std::string, std::string> files, ranges r,
                             std::map<std::string, std::string> moved, listen_on where)
    : mode_(mode::files), ranges_(r), where_(where), files_(std::move(files)), moved_(std::move(moved))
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
    // Port 0 in addr lets the kernel choose a free port, which getsockname then reads back into
    // addr.
    addr.sin_addr.s_addr = htonl(where_ == listen_on::loopback ? INADDR_LOOPBACK : INADDR_ANY);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
    // The thread starts only after listener_ and port_ are set, since serve() uses both at once.
    thread_ = std::thread([this] { serve(); });
}

loopback_http::~loopback_http()
{
    // stop_ comes first, so serve() and every answering loop notice it within one 20 ms poll.
    stop_ = true;
    // The serve thread is joined before answering_ is walked, because serve() appends to it.
    thread_.join();
    {
        std::lock_guard lock(clients_lock_);
        for (int fd : clients_)
            shutdown(fd, SHUT_RDWR);  // a thread sending to a client that does not read returns
    }
    for (std::thread &t : answering_)
        t.join();
    // After the joins, this closes what remains: connections still held open, such as those of the
    // silent and stall modes.
    for (int fd : clients_)
        close(fd);
    close(listener_);
}

std::string loopback_http::url(const std::string &name) const
{
    return url_at("127.0.0.1", name);
}

std::string loopback_http::url_at(const std::string &host, const std::string &name) const
{
    return "http://" + host + ":" + std::to_string(port_) + "/" + name;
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
        if (mode_ == mode::files) {
            // A small send buffer: what a client never reads stays mostly unsent, so bytes_sent is near what
            // the client took.
            const int buffer = 64 * 1024;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
            sockaddr_in at{};
            socklen_t len = sizeof at;
            char text[INET_ADDRSTRLEN] = "";
            if (getsockname(fd, reinterpret_cast<sockaddr *>(&at), &len) == 0)
                inet_ntop(AF_INET, &at.sin_addr, text, sizeof text);
            std::lock_guard lock(clients_lock_);
            // If getsockname fails, the entry is "".
            reached_at_.emplace_back(text);
            clients_.push_back(fd);
            answering_.emplace_back([this, fd] { answer(fd); });
        } else {
            // Answering on this thread handles connections one at a time.
            answer(fd);
        }
    }
}

void loopback_http::answer(int fd)
{
    // The request is read up to its blank line, so the client is known to be waiting for the answer.
    std::string request;
    char buf[4096];
    // The loop ends at the blank line, at stop_, or when the peer closes. A request cut short is
    // still answered from what arrived.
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
        answer_file(fd, request);
        std::lock_guard lock(clients_lock_);
        // The fd is taken out of clients_ under the lock before it is closed, so the destructor
        // never shuts down or closes a number the system has reused.
        std::erase(clients_, fd);
        close(fd);
        return;
    }
    if (mode_ == mode::reset) {
        // With linger on and a time of 0, close() sends an RST.
        const linger hard{1, 0};  // closing sends a reset instead of an orderly end
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
        return;
    }
    if (mode_ != mode::silent) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
        // The head promises the full length but only half the body follows, so a reader sees the
        // body end short.
        send_all(fd, head + body_.substr(0, body_.size() / 2));
    }
    if (mode_ == mode::cut)
        close(fd);
    else
        clients_.push_back(fd);  // held open, silent, until the server stops
}

void loopback_http::answer_file(int fd, const std::string &request)
{
    // Requests are numbered from 0 in the order their heads arrived, and every request takes a
    // number, dropped or stalled ones too.
    const int number = requests_++;
    // Only the first request asking for exactly byte 0 is recorded; later ones fail the exchange
    // because first_look_ is no longer -1.
    if (int none = -1; request.find("\r\nRange: bytes=0-0\r\n") != std::string::npos)
        first_look_.compare_exchange_strong(none, number);
    {
        const size_t at = request.find("\r\nRange: ");
        std::lock_guard lock(clients_lock_);
        // This stores the header line without its CRLF, for example "Range: bytes=0-0".
        ranges_asked_.push_back(
            at == std::string::npos ? "" : request.substr(at + 2, request.find("\r\n", at + 2) - at - 2));
    }
    // For example, drop_from(3, 2) leaves requests 3, 5, 7 and so on unanswered; answer() then
    // closes them.
    if (drop_from_ >= 0 && number >= drop_from_ && (number - drop_from_) % drop_every_ == 0)
        return;  // closed by the caller, unanswered
    if (silent_ && stall_from_ >= 0 && number >= stall_from_) {
        ++held_;
        // Bytes the client sends are read and thrown away until it closes.
        while (!stop_) {  // until the client leaves (its time-out) or the server stops
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char byte;
                if (read(fd, &byte, 1) <= 0)
                    break;
            }
        }
        --held_;
        return;
    }
    if (stall_from_ >= 0 && number >= stall_from_) {
        // Held open until the server stops or the client leaves. A header line now and then keeps the
        // client's read time-out from ending the wait: only the client's own decision can.
        ++held_;
        // The status line goes first, then one X-Wait line every 100 ms. A short send means the
        // client has closed, which ends the loop.
        for (std::string line = "HTTP/1.1 206 Partial Content\r\n"; !stop_ && send_all(fd, line) == line.size();
             line = "X-Wait: 1\r\n")
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --held_;
        return;
    }
    // "GET /name HTTP/1.1", or "GET http://host:port/name HTTP/1.1" (a request sent as through a proxy, which
    // a server answers as it answers the path alone).
    const size_t target = request.find(' ') + 1, target_end = request.find(' ', target);
    std::string name =
        target == 0 || target_end == std::string::npos ? "" : request.substr(target, target_end - target);
    if (name.compare(0, 7, "http://") == 0)
        name.erase(0, std::min(name.find('/', 7), name.size()));
    // A target without a leading slash becomes "" and so is answered 404.
    name.erase(0, name.compare(0, 1, "/") == 0 ? 1 : name.size());
    int status = 0;
    {
        std::lock_guard lock(clients_lock_);
        names_asked_.push_back(name);
        // A set status outranks both redirects and files.
        if (const auto it = statuses_.find(name); it != statuses_.end())
            status = it->second;
    }
    if (status) {
        send_all(fd,
                 "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (const auto to = moved_.find(name); to != moved_.end()) {
        // An address of any scheme as it is ("file:/x", "http://h/x"), a bare name as a path on this server.
        const std::string where = to->second.find(':') != std::string::npos ? to->second : "/" + to->second;
        send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + where + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const auto file = files_.find(name);
    if (file == files_.end()) {
        send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const std::string *held = &file->second;
    std::string etag = "\"v1\"";
    {
        std::lock_guard lock(clients_lock_);
        if (change_from_ >= 0 && number >= change_from_ && name == changed_name_) {
            held = &changed_body_;  // set once, before this request: not changed while it is sent
            etag = "\"v2\"";
        }
    }
    const std::string &body = *held;
    if (etags_) {
        const size_t at = request.find("\r\nIf-Match: ");
        // The 12 bytes skipped are the length of "\r\nIf-Match: ". Only the exact current ETag
        // followed by CRLF passes, and a request with no If-Match is always served.
        if (at != std::string::npos && request.compare(at + 12, etag.size() + 2, etag + "\r\n") != 0) {
            send_all(fd, "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
    }
    uint64_t from = 0, last = 0, to = body.size();
    // A range is served only in ranges::served mode, only when it parses, and only when it starts
    // inside the body; anything else gets the whole body with 200.
    const bool partial = ranges_ == ranges::served && asked_range(request, &from, &last) && from < body.size();
    if (partial)
        to = std::min<uint64_t>(last, body.size() - 1) + 1;
    else
        from = 0;
    std::string head = std::string("HTTP/1.1 ") + (partial ? "206 Partial Content" : "200 OK") +
                       "\r\nContent-Length: " + std::to_string(to - from);
    if (ranges_ == ranges::served)
        head += "\r\nAccept-Ranges: bytes";
    if (etags_)
        head += "\r\nETag: " + etag;
    if (partial)
        head += "\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                std::to_string(body.size());
    send_all(fd, head + "\r\nConnection: close\r\n\r\n");
    // A HEAD request gets the head alone, whose Content-Length still gives the body's size.
    if (request.compare(0, 5, "HEAD ") == 0)
        return;
    constexpr uint64_t step = 64 * 1024;  // a client that closes early has most of the rest unsent
    // Sending in steps lets stop_ and a departed client end the loop between pieces.
    for (uint64_t at = from; at < to && !stop_; at += step) {
        if (send_all(fd, body.substr(at, std::min(step, to - at))) < std::min(step, to - at))
            break;  // the client went away
    }
}

loopback_https::loopback_https(const std::string &cert, const std::string &key, const std::string &file)
{
    int in[2], out[2];
    // in becomes the script's standard input, and out its standard output.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make pipes");
    const std::string script = std::string(AE_TEST_SCRIPTS) + "/range_server.py";
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execlp("python3", "python3", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), file.c_str(),
               nullptr);
        // _exit here keeps a failed exec in the child from running the parent's exit handlers; 127
        // is the child's exit status.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_server_ = in[1];
    // When there is no slash, npos + 1 is 0 and the whole path is the name.
    name_ = file.substr(file.find_last_of('/') + 1);
    char line[32] = {};
    FILE *from_server = fdopen(out[0], "r");
    // The script's first output line must be its port. A failed exec closes the pipe, so fgets
    // returns null and this throws.
    if (!from_server || !std::fgets(line, sizeof line, from_server) || (port_ = std::atoi(line)) <= 0)
        throw std::runtime_error("the https server did not start");
    std::fclose(from_server);
}

loopback_https::~loopback_https()
{
    // Closing this end gives the script end-of-file on its input, and waitpid then reaps the
    // child.
    close(to_server_);
    waitpid(pid_, nullptr, 0);
}

std::string loopback_https::url() const
{
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + name_;
}

}  // namespace ae_test
