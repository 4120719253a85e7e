// A tiny HTTP server on 127.0.0.1, for tests of network inputs: one that serves files, and ones that
// misbehave on purpose, for inputs that stall or break.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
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
        files,   // answers each GET of a name it holds with that file, and others with 404
        reset,   // reads the request, then drops the connection with a reset
    };
    // How a files server answers a request for part of a file ("Range: bytes=a-b").
    enum class ranges {
        ignored,  // with the whole file, as a server without range support does
        served,   // with that part (206), and says it serves ranges
    };
    loopback_http(mode m, std::string body);
    // Files, each connection answered on a thread of its own, so that clients may hold several at once. A
    // request for a name in moved is sent on to the name it maps to, or to the address of any scheme (302).
    // Where a server listens: on 127.0.0.1 only, or on every address of this machine (for tests of where an
    // address leads, which reach it by another address of the machine).
    enum class listen_on { loopback, every_address };
    explicit loopback_http(std::map<std::string, std::string> files, ranges r = ranges::ignored,
                           std::map<std::string, std::string> moved = {}, listen_on where = listen_on::loopback);
    ~loopback_http();  // stops serving: every connection is closed and the threads joined
    loopback_http(const loopback_http &) = delete;
    loopback_http &operator=(const loopback_http &) = delete;

    std::string url(const std::string &name) const;
    int port() const { return port_; }
    // The same through another address of this machine (a server that listens on every address).
    std::string url_at(const std::string &host, const std::string &name) const;

    // Body bytes sent so far, and requests answered or held.
    uint64_t bytes_sent() const { return bytes_sent_; }
    int requests() const { return requests_; }
    // From the request of this number on (counted from 0), a files server never finishes its answer: it
    // sends a header line now and then until it stops or the client closes; -1 (the default) for never.
    void stall_from(int request) { stall_from_ = request; }
    // The number of the first request for the first byte alone (counted from 0), or -1 for none so far.
    int first_look() const { return first_look_; }
    // Requests held that way right now.
    int held() const { return held_; }
    // From the request of this number on, a files server never answers at all: the client's read time-out
    // ends each wait.
    void stall_silently_from(int request)
    {
        silent_ = true;
        stall_from_ = request;
    }
    // The address of this machine each connection so far came to, in the order they came.
    std::vector<std::string> reached_at()
    {
        std::lock_guard lock(clients_lock_);
        return reached_at_;
    }
    // The Range header of every request so far ("" for none), in the order they came.
    std::vector<std::string> ranges_asked()
    {
        std::lock_guard lock(clients_lock_);
        return ranges_asked_;
    }
    // The name of every file asked for so far, in the order asked.
    std::vector<std::string> names_asked()
    {
        std::lock_guard lock(clients_lock_);
        return names_asked_;
    }
    // A files server answers a request for name with this status (and no body) instead of the file.
    void answer_with(const std::string &name, int status)
    {
        std::lock_guard lock(clients_lock_);
        statuses_[name] = status;
    }
    // From the request of this number on, every `every`th one (that one, then `every` later, ...) is closed
    // unanswered, as a restarting server or a load balancer drops a request.
    void drop_from(int request, int every)
    {
        drop_every_ = every;
        drop_from_ = request;
    }

    // A files server names each file's version in an ETag and answers a request whose If-Match names
    // another with 412, as object storage does.
    void give_etags() { etags_ = true; }
    // From the request of this number on, a files server holds another file under name, of another version
    // (as a file replaced while it is read).
    void change_from(int request, const std::string &name, std::string body)
    {
        std::lock_guard lock(clients_lock_);
        change_from_ = request;
        changed_name_ = name;
        changed_body_ = std::move(body);
    }

private:
    void start();
    void serve();
    void answer(int fd);
    void answer_file(int fd, const std::string &request);
    size_t send_all(int fd, const std::string &bytes);  // the bytes sent

    mode mode_;
    ranges ranges_ = ranges::ignored;
    listen_on where_ = listen_on::loopback;
    std::string body_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> moved_;
    std::map<std::string, int> statuses_;
    std::vector<std::string> ranges_asked_;
    std::vector<std::string> names_asked_;
    std::vector<std::string> reached_at_;
    std::atomic<bool> silent_{false};
    int listener_ = -1;
    int port_ = 0;
    std::mutex clients_lock_;
    std::vector<int> clients_;
    std::vector<std::thread> answering_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> bytes_sent_{0};
    std::atomic<int> requests_{0};
    std::atomic<int> stall_from_{-1};
    std::atomic<int> held_{0};
    std::atomic<int> drop_from_{-1};
    std::atomic<int> drop_every_{1};
    std::atomic<bool> etags_{false};
    std::atomic<int> first_look_{-1};
    int change_from_ = -1;  // under clients_lock_, with the two below
    std::string changed_name_, changed_body_;
    std::thread thread_;
};

// An https server on 127.0.0.1 (range_server.py, in a process of its own) that serves one file and its
// ranges, under the certificate and key given.
class loopback_https {
public:
    loopback_https(const std::string &cert, const std::string &key, const std::string &file);
    ~loopback_https();  // closes the server's standard input, which stops it, and waits for it
    loopback_https(const loopback_https &) = delete;
    loopback_https &operator=(const loopback_https &) = delete;

    std::string url() const;  // the file's, by its base name

private:
    std::string name_;
    int pid_ = -1;
    int to_server_ = -1;
    int port_ = 0;
};

}  // namespace ae_test
